// Byte ranges and the vault and archive of a storage-proxy request.
#include <gtest/gtest.h>

#include <string>

#include "service.h"

namespace emu {
namespace {

// Checks two parsing steps of the storage proxy through direct calls, with no server running.
// ParseRange turns a Range header and a size into inclusive first and last offsets or an error
// text, and ParseProxyTarget takes the vault from the host and the archive from the path.
TEST(Range, ResolvedAgainstTheSize) {
  static const struct {
    const char* header;
    int64_t size;
    int64_t first, last;  // -1: refused
  } cases[] = {
      {"bytes=0-4194303", 4194305, 0, 4194303},
      {"bytes=4194304-4194304", 4194305, 4194304, 4194304},
      {"bytes=2-100", 5, 2, 4},  // clamped to the end
      {"bytes=2-", 5, 2, 4},
      {"bytes=-2", 5, 3, 4},
      {"bytes=-10", 5, 0, 4},
      {"bytes=5-6", 5, -1, -1},  // starts past the end
      {"bytes=0-0", 0, -1, -1},
      {"bytes=3-1", 5, -1, -1},
      {"bytes=0-1,3-4", 5, -1, -1},
      {"items=0-1", 5, -1, -1},
      {"bytes=a-b", 5, -1, -1},
      {"bytes=-0", 5, -1, -1},
  };
  for (const auto& c : cases) {
    RangeSpec r = ParseRange(c.header, c.size);
    // A negative first offset marks a row that must be refused, and then only the error text is
    // checked.
    if (c.first < 0) {
      EXPECT_FALSE(r.error.empty()) << c.header;
    } else {
      EXPECT_TRUE(r.error.empty()) << c.header << ": " << r.error;
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

// "MyVault.local:80" gives "myvault": the port, the rest of the host name and the upper case all
// go. A host without a dot is the vault as it stands.
TEST(ProxyTarget, VaultFromHostAndDecodedArchive) {
  static const struct {
    const char* host;
    const char* path;
    const char* vault;
    const char* archive;
  } cases[] = {
      {"myvault.0.1:9381", "/a%20b/c%3F.txt", "myvault", "a b/c?.txt"},
      {"myvault.local", "/x", "myvault", "x"},
      {"MyVault.local:80", "/", "myvault", ""},
      {"solo", "/x", "solo", "x"},
      {"", "/x", "", "x"},
  };
  for (const auto& c : cases) {
    Request req;
    req.host = c.host;
    req.path = c.path;
    ProxyTarget t = ParseProxyTarget(req);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.vault, c.vault) << c.host;
    EXPECT_EQ(t.archive, c.archive) << c.path;
  }
}

}  // namespace
}  // namespace emu
