// The shipped service trusts only the built-in web roots for its exit check (the test link under Wine
// adds a test CA; the program built from the service's own sources never does).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "qv-controller/controller.h"
#include "qv-service/windows/service.h"

namespace qv::windows {
namespace {

TEST(ServiceExitCheck, TrustsOnlyTheBuiltInRoots) {
  auto check = std::dynamic_pointer_cast<const exit_check::HttpsExitCheck>(service_exit_check());
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->target().host, controller::kTraceHost);
  EXPECT_EQ(check->target().path, exit_check::kTracePath);
  EXPECT_EQ(check->options().port, exit_check::kHttpsPort);
  ASSERT_NE(check->target().tls, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(check->target().tls->native_handle());
  ASSERT_NE(store, nullptr);
  const std::size_t roots = static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
  EXPECT_GT(roots, 0u);
  EXPECT_EQ(roots, tls::web_root_count());
}

}  // namespace
}  // namespace qv::windows
