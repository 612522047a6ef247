// Multi-range download: block geometry, the judgement of a block's reply,
// one block against a loopback server that answers wrongly or falls silent,
// and an attempt whose failed block must not leave the others hanging.

#include "download/mdownload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "unit/http/local_server.h"
#include "unit/state/scratch.h"

namespace {

using namespace std::chrono_literals;
using transfer::kBlockSize;

// Only proxy_host depends on the test's server; the other values are fixed. The tests hand the
// result on by pointer in MdownloadParam, so it has to outlive the download call.
config::Config ConfigFor(int port) {
  config::Config cfg;
  cfg.public_key = "pub";
  cfg.private_key = "priv";
  cfg.proxy_host = "127.0.0.1:" + std::to_string(port);
  cfg.indicated_host = "v.local";
  cfg.port = 80;
  return cfg;
}

// Blocks count from 1 and both ends of a range are inclusive. With 3 * kBlockSize + 5 bytes, block
// 4 starts at 3 * kBlockSize and ends 4 later, which is five bytes. A size that is an exact
// multiple gets no empty extra block.
TEST(BlockRange, BlocksOfBLKSIZEFromOneTheLastEndingAtTheSize) {
  struct {
    int64_t size, n, count, first, last;
  } cases[] = {
      {1, 1, 1, 0, 0},
      {kBlockSize, 1, 1, 0, kBlockSize - 1},
      {kBlockSize + 1, 1, 2, 0, kBlockSize - 1},
      {kBlockSize + 1, 2, 2, kBlockSize, kBlockSize},
      {3 * kBlockSize + 5, 4, 4, 3 * kBlockSize, 3 * kBlockSize + 4},
      {3 * kBlockSize, 3, 3, 2 * kBlockSize, 3 * kBlockSize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " block " << c.n);
    EXPECT_EQ(transfer::BlockCountOf(c.size), c.count);
    const transfer::ByteRange r = transfer::BlockRange(c.n, c.size);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
  }
  // Kept out of the table because an empty archive has no block whose range could be asked for.
  EXPECT_EQ(transfer::BlockCountOf(0), 0);
}

// The quotes are optional, but what they enclose must be exactly 32 characters. A weak tag with W/
// in front or a 31-character value gives an empty string, not an error.
TEST(ArchiveEtagFromHeader, OnlyA32CharacterValueCounts) {
  const std::string e(32, 'A');
  EXPECT_EQ(transfer::ArchiveEtagFromHeader("\"" + e + "\""), e);
  EXPECT_EQ(transfer::ArchiveEtagFromHeader(e), e);
  EXPECT_EQ(transfer::ArchiveEtagFromHeader("W/\"" + e + "\""), "");
  EXPECT_EQ(transfer::ArchiveEtagFromHeader("\"" + e.substr(1) + "\""), "");
  EXPECT_EQ(transfer::ArchiveEtagFromHeader(""), "");
}

// A 206 must name the very range asked for, though its total may be "*" and its Content-Length may
// be absent. A 200 passes only when the range is the whole archive. A status such as 404 passes
// here, so the caller still has to look at it.
TEST(CheckBlockReply, OnlyExactlyTheBlocksBytesPass) {
  // 8388618 bytes, so block 2 is a full one in the middle, 4194304 to 8388607, with a 10-byte
  // block after it. The literal headers below rest on these numbers.
  const int64_t size = 2 * kBlockSize + 10;
  const transfer::ByteRange second = transfer::BlockRange(2, size);
  const transfer::ByteRange whole{0, 99};
  auto head = [](int status, std::vector<http::Header> h) {
    http::HttpResponse r;
    r.status = status;
    r.headers = std::move(h);
    return r;
  };
  const std::string good = "bytes 4194304-8388607/8388618";
  struct {
    const char* name;
    http::HttpResponse head;
    transfer::ByteRange range;
    int64_t size;
    const char* err_part;  // "" for a pass
  } cases[] = {
      {"206 of the block", head(206, {{"Content-Range", good}, {"Content-Length", "4194304"}}), second, size, ""},
      {"206 of unknown total", head(206, {{"Content-Range", "bytes 4194304-8388607/*"}}), second, size, ""},
      {"200 for the whole archive", head(200, {{"Content-Length", "100"}}), whole, 100, ""},
      {"other statuses are not judged here", head(404, {}), second, size, ""},
      {"200 ignoring the Range", head(200, {{"Content-Length", "8388618"}}), second, size, "ignores the Range"},
      {"206 of other bytes", head(206, {{"Content-Range", "bytes 4194305-8388608/8388618"}}), second, size,
       "names Content-Range [bytes 4194305-8388608/8388618]"},
      {"206 of another archive size", head(206, {{"Content-Range", "bytes 4194304-8388607/9999999"}}), second, size,
       "names Content-Range"},
      {"206 without Content-Range", head(206, {}), second, size, "names Content-Range []"},
      {"206 with a malformed Content-Range", head(206, {{"Content-Range", "bytes 4194304-/8388618"}}), second, size,
       "names Content-Range"},
      {"206 declaring fewer bytes", head(206, {{"Content-Range", good}, {"Content-Length", "10"}}), second, size,
       "declares Content-Length 10"},
      {"206 declaring more bytes", head(206, {{"Content-Range", good}, {"Content-Length", "4194305"}}), second, size,
       "declares Content-Length 4194305"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = transfer::CheckBlockReply(c.head, c.range, c.size);
    if (std::string(c.err_part).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // The kind is checked besides the text, so each refusal must be reported as an invalid reply
      // and not as some other failure.
      EXPECT_EQ(err.Kind(), util::ErrorKind::kInvalidReply);
      EXPECT_NE(err.Message().find(c.err_part), std::string::npos) << err.Message();
    }
  }
}

// Puts the body into one chunk, its size in hex as the coding demands, followed by the zero chunk
// that ends it: 108 bytes are announced as "6c". The body must not be empty, since a first chunk
// of size zero would already end the reply.
std::string Chunked(const std::string& body) {
  std::ostringstream hex;
  hex << std::hex << body.size();
  return hex.str() + "\r\n" + body + "\r\n0\r\n\r\n";
}

// Block 2 of an archive of kBlockSize + 100 bytes, answered in every way a
// reply can go wrong: the block fails with the right status, and not a byte
// of the local file outside the block changes.
TEST(MultiDownloadSingleBlock, AWrongReplyFailsTheBlockAndWritesNothingOutsideIt) {
  // Block 2 is the short tail here, bytes 4194304 to 4194403, so the file has bytes both before
  // and after it that must survive.
  const int64_t size = kBlockSize + 100;
  const std::string block(100, 'b');
  const std::string range_ok = "Content-Range: bytes 4194304-4194403/4194404\r\n";
  struct {
    const char* name;
    std::function<void(testsrv::Conn&)> serve;
    // The expected outcome: 200 for a stored block, although the server answers 206; -1 for a
    // reply that does not fit the block; 600 for silence; otherwise the server's own status, as
    // with 503.
    int status;
    const char* err_part;
  } cases[] = {
      {"the block", [&](testsrv::Conn& c) { c.Reply(206, block, range_ok); }, 200, ""},
      {"200 with the whole archive", [&](testsrv::Conn& c) { c.Reply(200, std::string(kBlockSize, 'w') + block); }, -1,
       "ignores the Range"},
      {"other bytes",
       [&](testsrv::Conn& c) { c.Reply(206, block, "Content-Range: bytes 4194303-4194402/4194404\r\n"); }, -1,
       "names Content-Range"},
      {"declared short", [&](testsrv::Conn& c) { c.Reply(206, block.substr(0, 60), range_ok); }, -1,
       "declares Content-Length 60"},
      {"chunked, running long",
       [&](testsrv::Conn& c) {
         // Written by hand, as a chunked reply declares no length: the 8 bytes too many can only
         // be noticed while the body is being read.
         c.Write("HTTP/1.1 206 X\r\n" + range_ok + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(block + "overflow"));
       },
       -1, "more than the 100 bytes"},
      {"chunked, ending short",
       [&](testsrv::Conn& c) {
         c.Write("HTTP/1.1 206 X\r\n" + range_ok + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(block.substr(0, 40)));
       },
       -1, "ended after 40 of the 100 bytes"},
      {"refused", [](testsrv::Conn& c) { c.Reply(503, "{\"RetCode\":1}", "X-SessionId: s9\r\n"); }, 503,
       "thread_idx: 3 X-SessionId: s9 "},
      {"silent before the reply", [](testsrv::Conn& c) { c.Stall(); }, 600, "timeout awaiting response headers"},
      {"silent mid-body",
       [&](testsrv::Conn& c) {
         // The header is complete and correct and 30 of 100 bytes arrive, so only the stall
         // timeout can end this read. The result is 600 even though a 206 had come in.
         c.Write("HTTP/1.1 206 X\r\n" + range_ok + "Content-Length: 100\r\n\r\n" + block.substr(0, 30));
         c.Stall();
       },
       600, "nothing received for 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures srv while srv is still being built. It uses it only once a request
    // arrives, and the test sends none before the constructor has returned.
    testsrv::Server srv([&](testsrv::Conn& conn) {
      testsrv::Request req;
      if (!conn.ReadRequest(req)) return;
      // Recorded before serving, so that the request is counted even in the rows where the server
      // then stalls.
      srv.Record(req);
      c.serve(conn);
    });
    testutil::ScratchDir dir;
    const std::string saveas = dir / "out.bin";
    // Filled with a letter that no reply contains, and 50 bytes longer than the archive, so that a
    // write before the block or past its end shows up.
    const std::string before(static_cast<size_t>(size) + 50, 'o');
    testutil::WriteFile(saveas, before);
    config::Config cfg = ConfigFor(srv.Port());
    transfer::MdownloadParam p;
    p.vault = "v";
    p.archive = "a";
    p.save_as = saveas;
    p.cfg = &cfg;
    // Short, so that the silent rows end soon; the mid-body row also expects this very value in
    // its message.
    p.stall_timeout = 1s;
    std::unique_ptr<http::Client> client = transfer::NewMdownloadClient(p.stall_timeout);
    std::mutex mu;
    transfer::Digest digest;

    // The 2 is the block, which comes back as partnumber, and the 3 is the thread index that the
    // refused row expects in its message.
    service::PartOutcome r = transfer::MultiDownloadSingleBlock(p, 2, size, 3, mu, 0, *client, nullptr, digest);
    // One request means that the call does not retry a failed block by itself. It is an ASSERT
    // because the next line reads the first element.
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0].Header("Range"), "bytes=4194304-4194403");
    EXPECT_EQ(r.Status(), c.status) << r.err.Message();
    EXPECT_EQ(r.partnumber, 2);
    // The row that succeeds has an empty text, which is always found, so that row rests on its
    // status and on the checks at the end of the loop.
    EXPECT_NE(r.err.Message().find(c.err_part), std::string::npos) << r.err.Message();
    const std::string after = testutil::ReadFile(saveas);
    // Only the bytes around the block are compared after a failure. The block's own 100 bytes may
    // be partly overwritten, as when a body breaks off after 30 of them.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, kBlockSize, before, 0, kBlockSize) == 0);
    EXPECT_EQ(after.substr(static_cast<size_t>(size)), before.substr(static_cast<size_t>(size)));
    if (c.status == 200) {
      EXPECT_EQ(after.substr(kBlockSize, 100), block);
      // The digest is worked out again from the known content, so the one handed back must cover
      // exactly the bytes that were stored.
      transfer::BlockDigester d;
      d.Update(block.data(), block.size());
      EXPECT_EQ(digest, d.Finish().front());
    }
  }
}

// Blocks kept as runs: inserts in any order merge into runs, the gaps are
// what an attempt fetches, the record's list ends at the highest block, and a
// list that cannot describe the archive is refused whole.
TEST(BlockSet, RunsGapsAndRecordLists) {
  transfer::BlockSet set;
  // Out of order and with 4 given twice. The runs become 1, 3 to 5 and 9, and the repeated 4 is
  // counted once, which makes 5 blocks.
  for (int64_t n : {5, 3, 4, 9, 1, 4}) set.Insert(n);
  using Gaps = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(set.GapsUpTo(12), (Gaps{{2, 2}, {6, 8}, {10, 12}}));
  // The limit falls inside the run 3 to 5, so the run is cut there: no gap follows it, and the
  // count up to 4 is 3.
  EXPECT_EQ(set.GapsUpTo(4), (Gaps{{2, 2}}));
  EXPECT_EQ(set.CountUpTo(12), 5);
  EXPECT_EQ(set.CountUpTo(4), 3);
  EXPECT_TRUE(set.Contains(4));
  EXPECT_FALSE(set.Contains(6));
  // In a record's list, entry i holds i when block i is written and 0 when it is not. Entry 0
  // stays 0 because blocks count from 1.
  EXPECT_EQ(set.ToList(), (std::vector<int64_t>{0, 1, 0, 3, 4, 5, 0, 0, 0, 9}));
  // Fills the hole between 1 and 3 to 5, so both runs must join into 1 to 5.
  set.Insert(2);
  EXPECT_EQ(set.GapsUpTo(9), (Gaps{{6, 8}}));

  // A huge archive with nothing written is one gap, at no cost.
  transfer::BlockSet none;
  EXPECT_EQ(none.GapsUpTo(int64_t{1} << 40), (Gaps{{1, int64_t{1} << 40}}));
  EXPECT_TRUE(none.ToList().empty());

  transfer::BlockSet loaded;
  EXPECT_TRUE(loaded.AddList({0, 1, 0, 3}, 4));
  EXPECT_EQ(loaded.ToList(), (std::vector<int64_t>{0, 1, 0, 3}));
  for (const std::vector<int64_t>& bad :
       std::vector<std::vector<int64_t>>{{0, 1, 2, 3, 4, 5, 6}, {1, 1}, {0, 2}, {0, int64_t{1} << 62}, {0, -1}}) {
    transfer::BlockSet b;
    // The limit is 5 blocks. The lists fail, in turn, for a block 6, a non-zero entry 0, a number
    // that is not its own index, a huge one and a negative one. The first also holds five valid
    // entries, and none of them may stay in the set.
    EXPECT_FALSE(b.AddList(bad, 5));
    EXPECT_TRUE(b.Empty());
  }
}

// One block is refused while the others wait for a reply that never comes:
// the attempt reports the refusal and returns, abandoning the waiting
// requests, rather than waiting for them (a hang here ends in the test's
// time-out).
TEST(MdownloadData, AFailedBlockEndsTheAttemptWithoutWaitingForTheOthers) {
  testsrv::Server srv([&](testsrv::Conn& conn) {
    testsrv::Request req;
    while (conn.ReadRequest(req)) {
      if (req.Header("Range") == "bytes=0-4194303") {
        // Gives the other two requests time to arrive and stall, so that the refusal comes while
        // they are waiting.
        conn.Sleep(300ms);
        conn.Reply(404, "{\"RetCode\":404}", "X-SessionId: gone\r\n");
      } else {
        conn.Stall();
        return;
      }
    }
  });
  testutil::ScratchDir dir;
  config::Config cfg = ConfigFor(srv.Port());
  transfer::MdownloadParam p;
  p.vault = "v";
  p.archive = "a";
  p.save_as = dir / "out.bin";
  p.cfg = &cfg;
  // As many threads as the archive has blocks, so all three can be under way when block 1 is
  // refused.
  p.threads = 3;
  p.resume = false;
  // Far beyond the test's time-out, so that the silence check cannot be what frees the waiting
  // requests.
  p.stall_timeout = std::chrono::hours(1);
  std::unique_ptr<http::Client> client = transfer::NewMdownloadClient(p.stall_timeout);
  transfer::ArchiveHead head;
  head.size = 2 * kBlockSize + 10;
  transfer::MdownloadState st;

  service::PartOutcome r = transfer::MdownloadData(p, nullptr, head, st, *client);
  // The outcome must be that of the refused block, with its number and session id, and not one
  // from the abandoned requests. No block was completed, so the state records none.
  EXPECT_EQ(r.Status(), 404);
  EXPECT_EQ(r.partnumber, 1);
  EXPECT_EQ(r.sessionid, "gone");
  EXPECT_TRUE(st.blocks.Empty());
}

}  // namespace
