// The backend factory the run task gives the controller: it loads the tunnel library on its first
// successful create and keeps it for every later one; a failed load leaves nothing behind, so the next
// create tries again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qv-base/expected.h"
#include "qv-controller/tunnel_backend.h"

namespace qv::host {

class CachedLibraryFactory final : public controller::BackendFactory {
 public:
  using Library = std::shared_ptr<void>;  // released when its last holder lets go
  using Load = std::function<qv::expected<Library, std::string>()>;
  using Create = std::function<qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string>(
      Library library, const controller::TunnelConfig& config)>;

  CachedLibraryFactory(Load load, Create create) : load_(std::move(load)), create_(std::move(create)) {}

  // Blocking; called on the blocking pool. The lock is not held while the adapter is made.
  qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> create(
      const controller::TunnelConfig& config) override;
  // The resolver listens on the adapter's own address, so it starts after `create`.
  bool resolver_on_adapter() override { return true; }

 private:
  std::mutex mu_;
  Library library_;
  Load load_;
  Create create_;
};

// Until the Windows tunnel backend is wired in, every create fails with this text.
inline constexpr std::string_view kTunnelNotWired = "the Windows tunnel backend is not wired into this build";
std::shared_ptr<controller::BackendFactory> unwired_backend_factory();

}  // namespace qv::host
