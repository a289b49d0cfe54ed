/*
 * Tests that the cached factory calls its loader again after each failed load, but loads only once
 * after a success. The loaded library is then handed to the adapter callback on every create, and
 * the factory's error is passed through unchanged either way.
 */
#include "qv-service/factory.h"

#include <gtest/gtest.h>

namespace qv::host {
namespace {

TEST(CachedLibraryFactory, RetriesAFailedLoadAndKeepsASuccessfulOne) {
  int loads = 0;
  bool load_works = false;
  std::weak_ptr<void> loaded;
  std::vector<long> uses;
  // The loader counts its calls and fails until load_works is set; on success it hands out a
  // shared int and keeps a weak reference to it.
  CachedLibraryFactory factory(
      [&]() -> qv::expected<CachedLibraryFactory::Library, std::string> {
        ++loads;
        if (!load_works)
          return qv::unexpected(std::string("can't load wintun.dll (The specified module could not be found.)"));
        auto lib = std::make_shared<int>(7);
        loaded = lib;
        return CachedLibraryFactory::Library(lib);
      },
      [&](CachedLibraryFactory::Library lib,
          const controller::TunnelConfig&) -> qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> {
        // The use count is taken while the adapter holds its by-value copy, alongside the
        // factory's own reference.
        uses.push_back(lib.use_count());
        return qv::unexpected(std::string("can't create quorvanta0: test"));
      });
  const controller::TunnelConfig config;
  EXPECT_EQ(factory.create(config).error(), "can't load wintun.dll (The specified module could not be found.)");
  EXPECT_EQ(factory.create(config).error(), "can't load wintun.dll (The specified module could not be found.)");
  EXPECT_EQ(loads, 2);
  // A failed load never reaches the adapter callback.
  EXPECT_TRUE(uses.empty());
  load_works = true;
  EXPECT_EQ(factory.create(config).error(), "can't create quorvanta0: test");
  EXPECT_EQ(factory.create(config).error(), "can't create quorvanta0: test");
  // Only one more load for two creates: the second create reused the library loaded by the first.
  EXPECT_EQ(loads, 3);
  // The factory keeps its own reference; the adapter gets another.
  EXPECT_EQ(uses, (std::vector<long>{2, 2}));
  // The library outlives both adapter failures, so the factory still holds it.
  EXPECT_FALSE(loaded.expired());
  EXPECT_TRUE(factory.resolver_on_adapter());
  // The unwired factory fails with kTunnelNotWired for any config.
  EXPECT_EQ(unwired_backend_factory()->create(config).error(), kTunnelNotWired);
}

}  // namespace
}  // namespace qv::host
