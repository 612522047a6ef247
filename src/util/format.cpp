#include "util/format.h"

namespace util {
namespace fmt_detail {
void AppendValue(std::string& out, const Arg& a) { out += a.text(); }
void AppendFormat(std::string& out, std::string_view format, const Arg*, size_t) { out += format; }
void AppendPrint(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; ++k) AppendValue(out, args[k]);
}
void AppendPrintln(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; ++k) { if (k) out += ' '; AppendValue(out, args[k]); }
  out += '\n';
}
}  // namespace fmt_detail
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
}  // namespace util
