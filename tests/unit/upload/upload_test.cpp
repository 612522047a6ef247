// The single-request upload against a loopback proxy that takes the whole
// file and never answers: the wait for the reply has the same stall limit as
// every other request, and the attempt that meets it is retried.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "env_var.h"
#include "upload/upload.h"
#include "unit/http/local_server.h"
#include "unit/state/scratch.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

TEST(PutStall, ServiceThatNeverAnswersFailsTheAttemptAndIsRetried) {
  testutil::ScratchDir home, data;
  // The archive lock lives under the profile: keep it in the scratch folder.
  setenv("HOME", home.Path().c_str(), 1);
  unsetenv("USERPROFILE");
  const std::string file = data / "f.txt";
  testutil::WriteFile(file, std::string(300000, 'p'));

  Server server([](Conn& c) {
    Request r;
    if (c.ReadRequest(r)) c.Stall();  // the whole body read, no reply
  });
  config::Config cfg;
  cfg.public_key = "pub";
  cfg.private_key = "priv";
  cfg.proxy_host = "127.0.0.1:" + std::to_string(server.Port());
  cfg.indicated_host = "v1.local";
  cfg.port = 80;
  PutParam p;
  p.vault = "v1";
  p.archive = "a.txt";
  p.file_path = file;
  p.cfg = &cfg;
  p.stall_timeout = 1s;

  UploadRet one = Put(p, util::Silent());
  EXPECT_EQ(one.err.Status(0), 600);
  EXPECT_EQ(one.err.Kind(), util::ErrorKind::kTransport);
  EXPECT_NE(one.err.Message().find("timeout awaiting response headers (1s)"), std::string::npos) << one.err.Message();
  EXPECT_EQ(server.Connections(), 1);

  // A transport failure is retried: three attempts in all, each ending.
  const UploadRet last = PutWithRetry(p, util::Silent());
  EXPECT_EQ(last.err.Kind(), util::ErrorKind::kTransport);
  EXPECT_EQ(server.Connections(), 4);
}

}  // namespace
}  // namespace transfer
