// The computer queries of the doctor and the diagnostics bundle, bound to Windows: the local machine's
// registry, the process environment, process image names and account names.
#pragma once

#include <string>
#include <string_view>

#include "qv-diag/system_facts.h"

namespace qv::system::windows {

Queries system_queries();

// UTF-8 and UTF-16 (ill-formed input becomes U+FFFD).
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

}  // namespace qv::system::windows
