// Single-request downloads into a local file, against a loopback HTTP server
// that answers, breaks off or falls silent as each case needs.

#include "download/download.h"
#include "etag/etag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "unit/http/local_server.h"
#include "unit/state/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bare names of files and folders directly inside dir, without descending. A set makes the
// comparison independent of the order in which the directory is read.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The fixed seed yields the same bytes in each run, so a failure can be repeated. The cast keeps
// the low eight bits of each 32-bit number, so NUL and line-end bytes turn up in the body too.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Unused on Windows, whose files have no permission bits.
[[maybe_unused]] unsigned ModeOf(const std::string& path) {
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits,
  // so the result compares directly with an octal mode such as 0640.
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The proxy address leads the connection to the loopback server, while v.local is the host name
// that the request carries. The two differ, so a test can tell which one ends up in the Host
// header.
config::Config ConfigFor(int port) {
  config::Config cfg;
  cfg.public_key = "pub";
  cfg.private_key = "priv";
  cfg.proxy_host = "127.0.0.1:" + std::to_string(port);
  cfg.indicated_host = "v.local";
  cfg.port = 80;
  return cfg;
}

// The blank in the archive name makes path escaping visible in the request. The one-second stall
// limit keeps the silent-server cases short, and it is the "1s" that their expected error text
// contains.
transfer::DownloadParam ParamFor(const std::string& saveas) {
  transfer::DownloadParam p;
  p.vault = "v";
  p.archive = "dir/a b.txt";
  p.save_as = saveas;
  p.show_progress_bar = false;
  p.stall_timeout = 1s;
  return p;
}

// The archive ETag of `body`, quoted as the service sends it.
std::string QuotedEtag(const std::string& body) {
  // The digester takes the whole body in one update. The ETag is built from the total size as well
  // as the digests, so both must describe the same bytes.
  transfer::BlockDigester d;
  d.Update(body.data(), body.size());
  return "\"" + transfer::EtagFromDigests(static_cast<int64_t>(body.size()), d.Finish()) + "\"";
}

// Frames the body as HTTP chunks of at most 70000 bytes, each with its length in hex. The
// 3145745-byte test body becomes 44 chunks headed 11170 and a last one of 65745 bytes headed
// 100d1. An empty body gives just the closing zero chunk.
std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t off = 0; off < body.size(); off += 70000) {
    std::string part = body.substr(off, 70000);
    std::ostringstream hex;
    hex << std::hex << part.size();
    out += hex.str() + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(SuffixFromStr, FromFirstSeparatorOn) {
  struct {
    const char* text;
    const char* sep;
    const char* want;
  } cases[] = {
      {"proxy.region.example.com", ".", ".region.example.com"},
      {"127.0.1:9381", ".", ".0.1:9381"},
      {"localhost:9381", ".", ""},
      {"", ".", ""},
      {"a::b::c", "::", "::b::c"},
  };
  // The separator itself stays in the result, the first occurrence counts, and a text without it
  // gives an empty string rather than the whole text.
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::SuffixFromStr(c.text, c.sep), c.want) << c.text << " / " << c.sep;
  }
}

// Every way a 200 reply can carry its body ends with exactly those bytes in
// the file, an existing file replaced but keeping its mode, and nothing else
// left in the folder.
TEST(DownloadToFile, SavesEveryBodyFormAndReplacesTheOldFile) {
  // Three MiB plus 17 is an odd size, so the body cannot end on the boundary of an even-sized
  // buffer, and a lost or repeated tail shows.
  const std::string big = RandomBytes(3 * 1024 * 1024 + 17);
  struct {
    const char* name;
    std::string body;
    std::function<std::string(const std::string&)> reply;
  } cases[] = {
      {"content-length", big,
       [](const std::string& b) {
         return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
       }},
      {"chunked", big,
       [](const std::string& b) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(b); }},
      {"until-close", big, [](const std::string& b) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b; }},
      {"empty", "", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }},
      // The archive's ETag is checked before the file is replaced.
      {"with its etag", big,
       [](const std::string& b) {
         return "HTTP/1.1 200 OK\r\nEtag: " + QuotedEtag(b) + "\r\nContent-Length: " + std::to_string(b.size()) +
                "\r\n\r\n" + b;
       }},
      {"chunked with its etag", big,
       [](const std::string& b) {
         return "HTTP/1.1 200 OK\r\nEtag: " + QuotedEtag(b) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(b);
       }},
      {"empty with its etag", "",
       [](const std::string& b) {
         return "HTTP/1.1 200 OK\r\nEtag: " + QuotedEtag(b) + "\r\nContent-Length: 0\r\n\r\n";
       }},
      // Not an archive ETag (not 32 characters): nothing to check against.
      {"with an etag of another kind", big,
       [](const std::string& b) {
         return "HTTP/1.1 200 OK\r\nEtag: W/\"x1\"\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds a reference to the current case, so the server is declared inside the loop
    // and is gone before the next case begins. In the until-close case the end of the connection
    // is the only mark of the body's end.
    testsrv::Server srv([&](testsrv::Conn& conn) {
      testsrv::Request req;
      if (!conn.ReadRequest(req)) return;
      conn.Write(c.reply(c.body));
    });
    testutil::ScratchDir dir;
    const std::string saveas = dir / "out.bin";
    testutil::WriteFile(saveas, "the previous contents");
    // 0640 differs from the mode a new file would get under a usual umask, so the later mode check
    // tells a kept mode from a fresh one.
    ASSERT_EQ(::chmod(saveas.c_str(), 0640), 0);

    transfer::DownloadResult r = transfer::DownloadToFile(ParamFor(saveas), ConfigFor(srv.Port()));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.written, static_cast<int64_t>(c.body.size()));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes, which
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(testutil::ReadFile(saveas) == c.body);
#ifndef _WIN32
    EXPECT_EQ(ModeOf(saveas), 0640u);  // Windows files have no permission bits
#endif
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"out.bin"});
  }
}

// What goes on the wire: the path escaped, the credentials only in the query,
// the vault host name as Host, our User-Agent.
TEST(DownloadToFile, SendsTheLinkWithoutAuthorizationHeader) {
  testsrv::Server srv([&](testsrv::Conn& conn) {
    testsrv::Request req;
    if (!conn.ReadRequest(req)) return;
    // The request is stored from the handler, so that the test body can examine it once the
    // download has returned.
    srv.Record(req);
    conn.Reply(200, "x");
  });
  testutil::ScratchDir dir;
  transfer::DownloadParam p = ParamFor(dir / "new.txt");
  // Plus, slash and equals sign each have a meaning of their own in a URL. In the query they must
  // arrive as %2B, %2F and %3D, whereas the slash inside the archive path stays as it is.
  p.query = {{"QuorixPublicKey", "pub"}, {"Signature", "a+b/c="}};
  transfer::DownloadResult r = transfer::DownloadToFile(p, ConfigFor(srv.Port()));
  ASSERT_FALSE(r.err) << r.err.Message();

  ASSERT_EQ(srv.Requests().size(), 1u);
  const testsrv::Request req = srv.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/dir/a%20b.txt?QuorixPublicKey=pub&Signature=a%2Bb%2Fc%3D");
  EXPECT_EQ(req.Header("Host"), "v.local");
  EXPECT_EQ(req.Header("User-Agent"), service::kUserAgent);
  EXPECT_FALSE(req.Has("Authorization"));
#ifndef _WIN32
  // A new file gets rwxr--r-- less the umask (Windows files have no such bits).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask can only be read by setting it, hence the swap to zero and back just above. With a
  // umask of 022 the expected mode is 0744, with 077 it is 0700.
  EXPECT_EQ(ModeOf(dir / "new.txt"), 0744u & ~static_cast<unsigned>(mask));
#endif
}

// However a download fails, the file it would have replaced is left byte for
// byte, and no temporary file stays behind.
TEST(DownloadToFile, FailureLeavesTheOldFileAndNoTemporaryFile) {
  // These 500 bytes are half of the announced 1000 in the cut-off cases. In the chunked case they
  // fill the chunk of 1f4 (500) exactly, so what is missing there is the line end after it and the
  // closing zero chunk.
  const std::string half(500, 'h');
  struct {
    const char* name;
    std::function<void(testsrv::Conn&)> serve;
    // Tells whether the status, the connection or the content of the reply was at fault; the same
    // kind can go with different reporting texts.
    util::ErrorKind kind;
    const char* text;  // what the reporting line puts first; nullptr: the text naming the local file
    const char* err_part;
  } cases[] = {
      {"status 404",
       [](testsrv::Conn& c) {
         c.Reply(404, R"({"RetCode":404,"ErrMsg":"no such archive","SessionId":"s1"})", "X-SessionId: s1\r\n");
       },
       util::ErrorKind::kHttp, "", "404"},
      {"closed mid-body", [&](testsrv::Conn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + half); },
       util::ErrorKind::kTransport, nullptr, "Get \""},
      {"silent mid-body",
       [&](testsrv::Conn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + half);
         // The connection stays open without data, so the stall limit has to end the download; a
         // close would test the case above again.
         c.Stall();
       },
       util::ErrorKind::kTransport, nullptr, "nothing received for 1s"},
      {"chunked body cut off",
       [&](testsrv::Conn& c) { c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + half); },
       util::ErrorKind::kTransport, nullptr, "Get \""},
      // A body altered in flight: whole, but not the archive.
      {"etag of other content",
       [&](testsrv::Conn& c) {
         // The ETag belongs to a body one byte longer, while Content-Length matches the 500 bytes
         // sent. The transfer therefore completes, and only the digest comparison can reject it.
         c.Write("HTTP/1.1 200 OK\r\nEtag: " + QuotedEtag(half + "x") + "\r\nContent-Length: 500\r\n\r\n" + half);
       },
       util::ErrorKind::kInvalidReply, "DownloadArchive: ", "etag mismatch: the service's archive is ["},
      {"no reply headers", [](testsrv::Conn& c) { c.Stall(); }, util::ErrorKind::kTransport,
       "DownloadArchive: ", "timeout awaiting response headers"},
      {"connection dropped", [](testsrv::Conn&) {}, util::ErrorKind::kTransport, "DownloadArchive: ", "Get \""},
      // A length that cannot be read leaves the body's end unknown: no file
      // is made from it.
      {"Content-Length of 20 digits",
       [&](testsrv::Conn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n" + half); },
       util::ErrorKind::kInvalidReply, "DownloadArchive: ", "unreadable Content-Length \"99999999999999999999\""},
      {"Content-Length beyond 63 bits",
       [&](testsrv::Conn& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n" + half); },
       util::ErrorKind::kInvalidReply, "DownloadArchive: ", "unreadable Content-Length"},
      // An error reply's body is read into memory, up to 64 MiB.
      {"error reply beyond 64 MiB",
       [](testsrv::Conn& c) {
         // One byte over the limit is the smallest body that must be refused.
         const size_t total = http::kMaxReplyBody + 1;
         // A failed write means the client has hung up, which it may do as soon as it has read the
         // announced length, so the handler just stops.
         if (!c.Write("HTTP/1.1 404 X\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) return;
         const std::string chunk(1 << 20, 'e');
         // The last piece is trimmed to what remains: 64 full pieces of 1 MiB are followed by a
         // single byte. The counter then overshoots the total, which ends the loop.
         for (size_t sent = 0; sent < total; sent += chunk.size()) {
           if (!c.Write(chunk.substr(0, std::min(chunk.size(), total - sent)))) return;
         }
       },
       util::ErrorKind::kInvalidReply, "DownloadArchive: ", "reply body larger than 64 MiB (status 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsrv::Server srv([&](testsrv::Conn& conn) {
      testsrv::Request req;
      if (!conn.ReadRequest(req)) return;
      // The request is read in full first, so each failure happens while the client waits for or
      // reads the reply.
      c.serve(conn);
    });
    testutil::ScratchDir dir;
    const std::string saveas = dir / "keep.bin";
    testutil::WriteFile(saveas, "precious data");

    transfer::DownloadResult r = transfer::DownloadToFile(ParamFor(saveas), ConfigFor(srv.Port()));
    EXPECT_EQ(r.err.Kind(), c.kind) << r.err.Message();
    // Transport failures in the middle of the body name the local file. Those before the body, and
    // replies rejected for their content, get the short prefix, and an HTTP status gets no text at
    // all.
    EXPECT_EQ(r.err_text, c.text ? std::string(c.text) : "DownloadArchive: write local file [ " + saveas + " ], ");
    EXPECT_NE(r.err.Message().find(c.err_part), std::string::npos) << r.err.Message();
    EXPECT_EQ(testutil::ReadFile(saveas), "precious data");
    // The listing would show a leftover under whatever name it was made, so the test needs no
    // knowledge of how temporary files are named.
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"keep.bin"});
  }
}

TEST(DownloadToFile, StatusReplyKeepsItsEnvelopeAndSessionId) {
  testsrv::Server srv([&](testsrv::Conn& conn) {
    testsrv::Request req;
    if (!conn.ReadRequest(req)) return;
    conn.Reply(403, R"({"RetCode":170,"ErrMsg":"bad signature"})", "X-SessionId: abc\r\n");
  });
  testutil::ScratchDir dir;
  transfer::DownloadResult r = transfer::DownloadToFile(ParamFor(dir / "f"), ConfigFor(srv.Port()));
  EXPECT_EQ(r.err.Kind(), util::ErrorKind::kHttp);
  // The status is found both in the error and in the reply, and the body is kept unparsed, so a
  // caller can still read the service's own code and message from it.
  EXPECT_EQ(r.err.HttpStatus(), 403);
  EXPECT_EQ(r.reply.status, 403);
  EXPECT_EQ(r.reply.session_id, "abc");
  EXPECT_EQ(r.reply.response.body, R"({"RetCode":170,"ErrMsg":"bad signature"})");
  // Nothing existed under this name before, so an empty folder proves that an error reply creates
  // no file.
  EXPECT_TRUE(Listing(dir.Path()).empty());
}

TEST(DownloadToFile, LocalFailuresNameTheFile) {
  testsrv::Server srv([&](testsrv::Conn& conn) {
    testsrv::Request req;
    if (!conn.ReadRequest(req)) return;
    conn.Reply(200, "body");
  });
  testutil::ScratchDir dir;
  // An existing folder as the destination cannot be replaced by a file.
  fs::create_directory(dir / "folder");
  struct {
    std::string saveas;
    std::string err_part;
  } cases[] = {
      {dir / "missing/f", "create temporary file in " + testutil::Native(dir / "missing") + ": " +
                              testutil::SysReason(testutil::Sys::kPathNotFound)},
      {dir / "folder", ": " + testutil::SysReason(testutil::Sys::kIsFolder)},
  };
  // The server would answer 200 in both cases, so the error can only come from the local side.
  for (const auto& c : cases) {
    transfer::DownloadResult r = transfer::DownloadToFile(ParamFor(c.saveas), ConfigFor(srv.Port()));
    EXPECT_EQ(r.err.Kind(), util::ErrorKind::kLocal) << c.saveas;
    EXPECT_EQ(r.err_text, "DownloadArchive: ") << c.saveas;
    EXPECT_NE(r.err.Message().find(c.err_part), std::string::npos) << r.err.Message();
  }
  // The missing parent folder must not be created on the way, and the existing folder must gain
  // nothing, either beside it or inside it.
  EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"folder"});
  EXPECT_TRUE(Listing(dir / "folder").empty());
}

// A link is written through, as an open of it would: its target gets the
// body and the link stays a link. A device is written in place (no
// temporary file can be made beside /dev/null).
TEST(DownloadToFile, FollowsLinksAndWritesDevicesInPlace) {
  testsrv::Server srv([&](testsrv::Conn& conn) {
    testsrv::Request req;
    if (!conn.ReadRequest(req)) return;
    conn.Reply(200, "new body");
  });
#ifdef _WIN32
  GTEST_SKIP() << "links need a privilege on Windows, and it has no /dev";
#endif
  testutil::ScratchDir dir;
  fs::create_directory(dir / "real");
  testutil::WriteFile(dir / "real/target.txt", "old");
  // A relative link target is resolved from the folder holding the link, not from the working
  // directory, so this points into the scratch folder wherever the test runs.
  fs::create_symlink("real/target.txt", dir / "link.txt");

  transfer::DownloadResult r = transfer::DownloadToFile(ParamFor(dir / "link.txt"), ConfigFor(srv.Port()));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(testutil::ReadFile(dir / "real/target.txt"), "new body");
  // Both folders are listed, because a leftover could lie beside the link or beside its target.
  EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"link.txt", "real"}));
  EXPECT_EQ(Listing(dir / "real"), std::set<std::string>{"target.txt"});

  // Other processes may add or remove devices meanwhile, so the two listings are not compared as a
  // whole. Only names that are new and start with ".null." count as leftovers.
  const std::set<std::string> dev_before = Listing("/dev");
  r = transfer::DownloadToFile(ParamFor("/dev/null"), ConfigFor(srv.Port()));
  EXPECT_FALSE(r.err) << r.err.Message();
  // Renaming a finished file over the device would have turned it into a regular file.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  for (const std::string& name : Listing("/dev")) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_TRUE(dev_before.count(name) || name.rfind(".null.", 0) != 0) << name;
  }
}

}  // namespace
