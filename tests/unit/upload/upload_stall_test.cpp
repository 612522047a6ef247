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
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("USERPROFILE");
  const std::string file = data / "f.txt";
  testutil::WriteFile(file, std::string(300000, 'p'));

  Server server([](Conn& c) {
    Request r;
    if (c.ReadRequest(r)) c.Stall();  // the whole body read, no reply
  });
  config::Config cfg;
  cfg.PublicKey = "pub";
  cfg.PrivateKey = "priv";
  cfg.ProxyHost = "127.0.0.1:" + std::to_string(server.port());
  cfg.IndicatedHost = "v1.local";
  cfg.Port = 80;
  putParam p;
  p.Vault = "v1";
  p.Archive = "a.txt";
  p.FilePath = file;
  p.Cfg = &cfg;
  p.StallTimeout = 1s;

  uploadRet one = put(p);
  EXPECT_EQ(one.Err.status(0), 600);
  EXPECT_EQ(one.Err.kind(), util::ErrorKind::kTransport);
  EXPECT_NE(one.Err.message().find("timeout awaiting response headers (1s)"), std::string::npos)
      << one.Err.message();
  EXPECT_EQ(server.connections(), 1);

  // A transport failure is retried: three attempts in all, each ending.
  util::Chan<uploadRet> results(1);
  EXPECT_EQ(putWithRetry(p, &results, nullptr).kind(), util::ErrorKind::kTransport);
  uploadRet last;
  ASSERT_TRUE(results.try_recv(last));
  EXPECT_TRUE(last.Err);
  EXPECT_EQ(server.connections(), 4);
}

}  // namespace
}  // namespace transfer
