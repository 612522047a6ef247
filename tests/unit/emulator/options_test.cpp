// Command-line options and accounts of zephlore-emulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "options.h"

namespace emu {
namespace {

// Checks how command-line words become an Options value, which words are refused and with what
// text, and how accounts are gathered from a key file and from flags. ParseOptions and
// LoadAccounts return an error that tests true on failure, so ASSERT_FALSE stands for success.
// Refusals are table driven, and the account test goes through a helper that writes a temporary
// key file for each row that has one.
TEST(Options, GoStyleFlags) {
  Options o;
  // One call mixes the accepted spellings: one or two dashes, a value behind "=" or as the next
  // word, and booleans given bare or as "=false". A bare boolean takes no value from the next
  // word, so "--require-activation" right after "-control" is still read as a flag.
  ASSERT_FALSE(ParseOptions({"-api-addr", "127.0.0.1:0", "--proxy-addr=[::1]:0", "--data", "/x y", "-control",
                             "--require-activation=false", "--public-key=a=b", "--no-fsync", "--no-etag",
                             "--idle-timeout", "5", "-max-connections=3", "--activation-delay", "0"},
                            o));
  EXPECT_EQ(o.api_addr, "127.0.0.1:0");
  EXPECT_EQ(o.proxy_addr, "[::1]:0");
  EXPECT_EQ(o.data_dir, "/x y");
  EXPECT_TRUE(o.control);
  EXPECT_FALSE(o.require_activation);
  EXPECT_EQ(o.public_key, "a=b") << "only the first \"=\" separates the value";
  EXPECT_TRUE(o.no_fsync);
  EXPECT_TRUE(o.no_etag);
  EXPECT_EQ(o.idle_timeout_s, 5);
  EXPECT_EQ(o.max_connections, 3);
  // Zero is a legal delay, while the idle timeout and the connection limit start at 1, as the
  // refused values below show.
  EXPECT_EQ(o.activation_delay_s, 0);

  // An empty argument list has to succeed and leave the defaults in place.
  Options d;
  ASSERT_FALSE(ParseOptions({}, d));
  EXPECT_EQ(d.api_addr, "127.0.0.1:9380");
  EXPECT_EQ(d.proxy_addr, "127.0.0.1:9381");
  EXPECT_EQ(d.data_dir, "./zephlore-data");
  EXPECT_FALSE(d.no_fsync) << "durable unless asked otherwise";
  EXPECT_EQ(d.idle_timeout_s, 60);
  EXPECT_EQ(d.max_connections, 512);
}

TEST(Options, RefusedWithAReason) {
  // Messages about a single flag name it with one dash however it was typed, so "--data" is
  // reported as "-data". Numbers must be valid as a whole: "12x" is refused instead of being read
  // as 12.
  static const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--data"}, "flag needs an argument: -data"},
      {{"stray"}, "unexpected argument: stray"},
      {{"--control=maybe"}, "invalid boolean value \"maybe\" for -control"},
      {{"--api-addr", "localhost"}, "invalid address \"localhost\": expected HOST:PORT"},
      {{"--proxy-addr", "127.0.0.1:70000"}, "invalid port in address \"127.0.0.1:70000\""},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--idle-timeout"}, "flag needs an argument: -idle-timeout"},
      {{"--idle-timeout", "0"}, "invalid value \"0\" for -idle-timeout: expected a whole number from 1 to 2147483648"},
      {{"--max-connections="}, "invalid value \"\" for -max-connections: expected a whole number from 1 to 1048576"},
      {{"--activation-delay", "-1"},
       "invalid value \"-1\" for -activation-delay: expected a whole number from 0 to 2147483648"},
      {{"--max-connections", "12x"},
       "invalid value \"12x\" for -max-connections: expected a whole number from 1 to 1048576"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key must be given together"},
      {{"--tls-key", "k.pem"}, "--tls-cert and --tls-key must be given together"},
  };
  for (const auto& c : cases) {
    Options o;
    util::Error err = ParseOptions(c.args, o);
    EXPECT_TRUE(err) << c.message;
    // The full text is compared, so a reworded message in the parser needs the same change in this
    // table.
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(Options, AccountsFromFileAndFlags) {
  std::string path = ::testing::TempDir() + "emu-keys.json";
  // Empty file text leaves keys_file at its default, so only the two key flags count. Otherwise
  // the file is overwritten, and the temporary stream closes at the end of its statement, which
  // puts the text on disk before LoadAccounts reads it.
  auto accounts_from = [&](const std::string& file_text, const std::string& pub, const std::string& priv,
                           std::vector<Account>& out) {
    Options o;
    if (!file_text.empty()) {
      std::ofstream(path) << file_text;
      o.keys_file = path;
    }
    o.public_key = pub;
    o.private_key = priv;
    out.clear();
    return LoadAccounts(o, out);
  };
  std::vector<Account> got;
  // The file gives a/1 and b/2 and the flags repeat a/1, so two accounts remain instead of three.
  ASSERT_FALSE(
      accounts_from(R"([{"public_key":"a","private_key":"1"},{"public_key":"b","private_key":"2"}])", "a", "1", got));
  EXPECT_EQ(got.size(), 2u) << "the same pair given twice counts once";

  static const struct {
    const char* file;
    const char* pub;
    const char* priv;
  } refused[] = {
      {"", "", ""},                          // no account at all
      {"", "a", ""},                         // half a pair
      {"{\"public_key\":\"a\"}", "", ""},    // not an array
      {"[{\"public_key\":\"a\"}]", "", ""},  // entry without private key
      {"[{\"public_key\":\"a\",\"private_key\":\"\"}]", "", ""},
      {"[{\"public_key\":\"a\",\"private_key\":\"1\"}]", "a", "2"},  // one key, two secrets
      {"not json", "", ""},
  };
  for (const auto& c : refused) {
    util::Error err = accounts_from(c.file, c.pub, c.priv, got);
    EXPECT_TRUE(err) << c.file << " / " << c.pub;
    // Unlike the parser table, this asks only for some message and leaves its wording open.
    EXPECT_FALSE(err.Message().empty());
  }
  Options missing;
  // This path is never written: a key file that was named but cannot be read is an error, not an
  // empty list.
  missing.keys_file = path + ".absent";
  EXPECT_TRUE(LoadAccounts(missing, got));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace emu
