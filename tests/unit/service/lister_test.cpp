// The listing a page at a time against a real socket on loopback: the
// queries asked, the markers followed, and the pages that end it.
#include "service/lister.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "unit/http/local_server.h"

namespace service {
namespace {

using testsrv::Conn;
using testsrv::Request;
using testsrv::Server;

// Answers the listing requests with `pages` in turn (status 200), the last
// one again once they run out.
struct Pages {
  std::vector<std::string> pages;
  // Counts the replies sent and goes on past the end of pages; the index is clamped where it is
  // used.
  size_t next = 0;
  // Declared last, so it is destroyed first, before the pages and the counter that its handler
  // reads.
  std::unique_ptr<Server> server;

  explicit Pages(std::vector<std::string> p) : pages(std::move(p)) {
    // The handler keeps this, so a Pages object has to stay where it was built and must not be
    // moved.
    server = std::make_unique<Server>([this](Conn& c) {
      Request r;
      while (c.ReadRequest(r)) {
        // Recorded before the reply goes out, so a test that has its page also finds the request
        // in Requests().
        server->Record(r);
        // With three pages the indexes run 0, 1, 2, 2 and so on. There must be at least one page,
        // since size() - 1 wraps around for an empty list.
        const std::string& body = pages[std::min(next++, pages.size() - 1)];
        if (!c.Reply(200, body, "X-SessionId: sid-1\r\n")) return;
      }
    });
  }

  // The Marker of each request, in order.
  std::vector<std::string> Markers() {
    std::vector<std::string> out;
    for (const Request& r : server->Requests()) {
      const size_t at = r.target.find("Marker=");
      // The value starts after the seven characters of "Marker=" and ends at the next '&'. In
      // "/?Limit=7&Marker=start&Prefix=p%2F&list=" the match is at 10 and the '&' at 22, which
      // leaves 22 - 10 - 7 = 5 characters, "start". The text is not unescaped, so the markers used
      // here must be plain.
      out.push_back(r.target.substr(at + 7, r.target.find('&', at) - at - 7));
    }
    return out;
  }
};

// Builds a successful listing reply. Names and marker go into the JSON unescaped, so they must
// hold no quotes or backslashes; an empty marker makes it the last page.
std::string Page(const std::vector<std::string>& names, const std::string& marker) {
  std::string data;
  for (const std::string& n : names) {
    if (!data.empty()) data += ",";
    data += "{\"ArchiveName\":\"" + n + "\",\"Size\":1}";
  }
  return "{\"RetCode\":0,\"NextMarker\":\"" + marker + "\",\"DataSet\":[" + data + "]}";
}

config::Config ConfigFor(int port) {
  config::Config c;
  c.public_key = "pub";
  c.private_key = "priv";
  c.proxy_host = "127.0.0.1:" + std::to_string(port);
  // Needed because proxy_host is an address, from which no vault host name can be derived.
  c.indicated_host = "v1.local";
  c.port = 80;
  return c;
}

TEST(ArchiveLister, FollowsMarkersUntilThePageWithoutOne) {
  // The constructor's marker "start" goes out first, then "m1" and "m2" from the replies; the
  // third reply has no marker and ends the loop.
  Pages srv({Page({"a", "b"}, "m1"), Page({"c"}, "m2"), Page({"d"}, "")});
  const config::Config cfg = ConfigFor(srv.server->Port());
  ProxyEndpoint ep;
  ASSERT_FALSE(ResolveProxyEndpoint("v1", cfg, ep).err);
  ArchiveLister lister(ep, cfg, util::Silent(), "v1", "p/", "start");
  GetArchiveListRetMessage page;
  std::vector<std::string> names;
  while (!lister.Done()) {
    // The same page object is passed each time, so the list of names below also shows that entries
    // of an earlier page do not stay in it. The assertion leaves the test on an error, which keeps
    // the loop from spinning.
    ASSERT_FALSE(lister.Next(7, page));
    for (const ArchiveInfo& a : page.data_set) names.push_back(a.archive_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(srv.Markers(), (std::vector<std::string>{"start", "m1", "m2"}));
  EXPECT_EQ(lister.Marker(), "");
  const std::string target = srv.server->Requests()[0].target;
  // The parameters are in byte order of their names, which puts the small-letter "list" last, and
  // the slash of the prefix is escaped.
  EXPECT_EQ(target, "/?Limit=7&Marker=start&Prefix=p%2F&list=");
}

TEST(ArchiveLister, PagesThatMakeNoProgressEndTheListing) {
  static const struct {
    const char* name;
    std::vector<std::string> pages;
    size_t requests;  // made before the listing stops
    // Null means that the listing must finish without an error.
    const char* err;
  } cases[] = {
      {"empty page with a marker", {Page({}, "m1")}, 1, "listing makes no progress: an empty page after marker \"\""},
      {"marker again at once",
       {Page({"a"}, "m1"), Page({"b"}, "m1")},
       2,
       "listing makes no progress: marker \"m1\" came again"},
      {"marker again later",
       {Page({"a"}, "m1"), Page({"b"}, "m2"), Page({"c"}, "m1")},
       3,
       "listing makes no progress: marker \"m1\" came again"},
      {"the first page's marker", {Page({"a"}, "")}, 1, nullptr},
  };
  for (const auto& c : cases) {
    Pages srv(c.pages);
    const config::Config cfg = ConfigFor(srv.server->Port());
    ProxyEndpoint ep;
    ASSERT_FALSE(ResolveProxyEndpoint("v1", cfg, ep).err);
    // No start marker is given, which is why the empty-page row names the marker "" in its error.
    ArchiveLister lister(ep, cfg, util::Silent(), "v1", "");
    GetArchiveListRetMessage page;
    util::Error err;
    // Bounded: a listing that does not stop fails the case instead of
    // hanging the test.
    for (int i = 0; i < 10 && !err && !lister.Done(); ++i) err = lister.Next(5, page);
    // Shows when the loop is noticed: an empty page stops it after one request, and a repeated
    // marker as soon as the page carrying it arrives, even with another marker in between as in
    // m1, m2, m1.
    EXPECT_EQ(srv.server->Requests().size(), c.requests) << c.name;
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.name;
      continue;
    }
    EXPECT_EQ(err.Kind(), util::ErrorKind::kInvalidReply) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(lister.FailedStep(), ListStep::kPage) << c.name;
    EXPECT_EQ(lister.SessionId(), "sid-1") << c.name;
    // A failed listing is not a finished one, so a caller that loops on Done() must also stop on
    // the error.
    EXPECT_FALSE(lister.Done()) << c.name;
  }
}

TEST(ArchiveLister, RefusedAndUndecodablePagesNameTheirStep) {
  static const struct {
    const char* name;
    std::string body;
    ListStep step;
    const char* err;  // the start of the error's text
  } cases[] = {
      {"refusal, message escaped", "{\"RetCode\":5,\"ErrMsg\":\"no\\nway\"}", ListStep::kPage, "no\\x0away"},
      {"no RetCode", "{\"DataSet\":[]}", ListStep::kDecode, "reply without RetCode"},
      {"not JSON", "<html>", ListStep::kDecode, ""},
  };
  for (const auto& c : cases) {
    Pages srv({c.body});
    const config::Config cfg = ConfigFor(srv.server->Port());
    ProxyEndpoint ep;
    ASSERT_FALSE(ResolveProxyEndpoint("v1", cfg, ep).err);
    ArchiveLister lister(ep, cfg, util::Silent(), "v1", "");
    GetArchiveListRetMessage page;
    util::Error err = lister.Next(5, page);
    EXPECT_EQ(lister.FailedStep(), c.step) << c.name;
    // Compares the start of the text only; the empty string of the "not JSON" row accepts whatever
    // the decoder says.
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << c.name << ": " << err.Message();
  }
  // With nobody listening there is no reply to judge, so the failure belongs to the sending step
  // and is of the transport kind.
  testsrv::ClosedPort closed;
  const config::Config cfg = ConfigFor(closed.Port());
  ProxyEndpoint ep;
  ASSERT_FALSE(ResolveProxyEndpoint("v1", cfg, ep).err);
  ArchiveLister lister(ep, cfg, util::Silent(), "v1", "");
  GetArchiveListRetMessage page;
  EXPECT_EQ(lister.Next(5, page).Kind(), util::ErrorKind::kTransport);
  EXPECT_EQ(lister.FailedStep(), ListStep::kSend);
}

TEST(ListArchivePages, HandsOnOnlyNamesUnderThePrefixAndStopsWhenAsked) {
  Pages srv({Page({"p/a", "q", "p/b"}, "m1"), Page({"p/c"}, "m2"), Page({"p/d"}, "")});
  const config::Config cfg = ConfigFor(srv.server->Port());
  ProxyEndpoint ep;
  ASSERT_FALSE(ResolveProxyEndpoint("v1", cfg, ep).err);
  std::vector<std::string> names;
  util::Error err = ListArchivePages(ep, cfg, "v1", "p/", util::Silent(), [&](std::vector<ArchiveInfo>& page) {
    for (const ArchiveInfo& a : page) names.push_back(a.archive_name);
    // The first page adds two names, as "q" lies outside the prefix, and 2 < 3 asks for more. The
    // second page makes three and returns false, so marker "m2" is never followed.
    return names.size() < 3;
  });
  // Stopping at the callback's wish counts as success.
  EXPECT_FALSE(err);
  EXPECT_EQ(names, (std::vector<std::string>{"p/a", "p/b", "p/c"}));
  EXPECT_EQ(srv.server->Requests().size(), 2u);
  EXPECT_NE(srv.server->Requests()[0].target.find("Limit=1000&"), std::string::npos);
}

}  // namespace
}  // namespace service
