/*
 * Pins the exact text of the report and one-line forms, and of the usage and dispatcher messages.
 * It also pins how the first argument alone selects the run mode.
 */
#include "qv-service/host_error.h"

#include <gtest/gtest.h>

namespace qv::host {
namespace {

TEST(HostError, ReportAndAlternateForms) {
  // The doubled backslashes are C++ escapes, so the message and its one cause each hold a single
  // pipe path.
  const HostError e{
      "can't serve \\\\.\\pipe\\quorvanta-control",
      {"\\\\.\\pipe\\quorvanta-control already exists: another program holds the control pipe (Access is denied.)"}};
  EXPECT_EQ(error_report(e),
            "Error: can't serve \\\\.\\pipe\\quorvanta-control\n\nCaused by:\n"
            "    \\\\.\\pipe\\quorvanta-control already exists: another program holds the control pipe (Access is "
            "denied.)\n");
  EXPECT_EQ(
      e.alternate(),
      "can't serve \\\\.\\pipe\\quorvanta-control: \\\\.\\pipe\\quorvanta-control already exists: another program "
      "holds the control pipe (Access is denied.)");
  // An empty argument still gives a full usage line, and no "Caused by:" section because the error
  // has no causes.
  EXPECT_EQ(error_report(usage_error("")), "Error: unknown argument ; usage: quorvanta-service [--console]\n");
  // kWinapiError stands in as the failed call's text ahead of the service hint.
  EXPECT_EQ(dispatcher_error(kWinapiError).message,
            "IO error in winapi call; quorvanta-service runs as the Quorvanta service (or with --console)");
}

TEST(HostError, OnlyTheFirstArgumentCounts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(mode_for(V{}), Mode::Service);
  EXPECT_EQ(mode_for(V{"--console"}), Mode::Console);
  // Extra arguments after "--console" do not change the mode.
  EXPECT_EQ(mode_for(V{"--console", "--bogus"}), Mode::Console);
  EXPECT_EQ(mode_for(V{"--bogus", "--console"}), Mode::Usage);
  // The match is case-sensitive and exact, so a changed case, a single dash, a trailing blank or
  // an empty string all ask for usage.
  EXPECT_EQ(mode_for(V{"--Console"}), Mode::Usage);
  EXPECT_EQ(mode_for(V{"-console"}), Mode::Usage);
  EXPECT_EQ(mode_for(V{"--console "}), Mode::Usage);
  EXPECT_EQ(mode_for(V{""}), Mode::Usage);
}

}  // namespace
}  // namespace qv::host
