/*
 * Creates tunnel backends from one library loaded lazily under the mutex, giving each create its
 * own shared handle. The unwired factory fails both load and create with kTunnelNotWired.
 */
#include "qv-service/factory.h"

namespace qv::host {

qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> CachedLibraryFactory::create(
    const controller::TunnelConfig& config) {
  Library library;
  {
    std::lock_guard lock(mu_);
    if (!library_) {
      auto loaded = load_();
      // library_ stays empty on failure, so the next create tries loading again.
      if (!loaded) return qv::unexpected(std::move(loaded.error()));
      library_ = std::move(*loaded);
    }
    library = library_;
  }
  // Runs outside the lock on the local copy, so concurrent creates don't serialize here.
  return create_(std::move(library), config);
}

std::shared_ptr<controller::BackendFactory> unwired_backend_factory() {
  return std::make_shared<CachedLibraryFactory>(
      [] {
        return qv::expected<CachedLibraryFactory::Library, std::string>(qv::unexpected(std::string(kTunnelNotWired)));
      },
      [](CachedLibraryFactory::Library,
         const controller::TunnelConfig&) -> qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> {
        return qv::unexpected(std::string(kTunnelNotWired));
      });
}

}  // namespace qv::host
