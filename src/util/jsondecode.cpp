#include "util/jsondecode.h"

#include <nlohmann/json.hpp>

namespace util::json {

namespace {

using nlohmann::json;

// Builds a Value tree from the parser's events. The tree is our own rather
// than nlohmann's DOM because the decoder needs the members in document
// order with their duplicates, and the number literals for its messages.
class TreeBuilder {
 public:
  explicit TreeBuilder(Value& root) : root_(root) {}

  const std::string& Error() const { return error_; }

  bool null() { return Put(Value{}) != nullptr; }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return Put(std::move(v)) != nullptr;
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.num = Value::NumKind::kInt;
    v.i = n;
    v.text = std::to_string(n);
    return Put(std::move(v)) != nullptr;
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.num = Value::NumKind::kUint;
    v.u = n;
    v.text = std::to_string(n);
    return Put(std::move(v)) != nullptr;
  }
  bool number_float(json::number_float_t n, const json::string_t& literal) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.num = Value::NumKind::kFloat;
    v.f = n;
    v.text = literal;
    return Put(std::move(v)) != nullptr;
  }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    return Put(std::move(v)) != nullptr;
  }
  bool binary(json::binary_t&) {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) { return Open(Value::Kind::kObject); }
  bool key(json::string_t& k) {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest
    // says where and what.
    std::string what = ex.what();
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    error_ = what;
    return false;
  }

 private:
  // Places a finished scalar or a new container where the parser is: the top
  // level, the next item of an array, or the value of the last key. A
  // container's address stays valid while it is open, because its parent
  // gets no further members until it is closed.
  Value* Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->kind == Value::Kind::kArray) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    top->members.back().second = std::move(v);
    return &top->members.back().second;
  }

  bool Open(Value::Kind kind) {
    // The tree is freed recursively; a bound on the depth keeps hostile
    // input from exhausting the stack.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(Put(std::move(v)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  std::string error_;
};

// `parse` runs the parser over the input with the given event handler.
template <class ParseFn>
util::Error RunParser(ParseFn&& parse, Value& out) {
  Value root;
  TreeBuilder builder(root);
  bool ok = parse(&builder);
  if (!ok) return util::Error(builder.Error().empty() ? std::string("invalid JSON") : builder.Error());
  out = std::move(root);
  return {};
}

}  // namespace

util::Error Parse(std::string_view text, Value& out) {
  return RunParser(
      [&](TreeBuilder* b) { return json::sax_parse(text.begin(), text.end(), b, json::input_format_t::json, true); },
      out);
}

util::Error ParseFirst(std::string_view text, Value& out) {
  // Not strict: the parser stops after the first complete value.
  return RunParser(
      [&](TreeBuilder* b) { return json::sax_parse(text.begin(), text.end(), b, json::input_format_t::json, false); },
      out);
}

util::Error ParseFirst(std::FILE* file, Value& out) {
  return RunParser([&](TreeBuilder* b) { return json::sax_parse(file, b, json::input_format_t::json, false); }, out);
}

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'K';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      out += 'S';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

namespace detail {

void Context::Fail(std::string_view value_kind, const std::string& type_name) {
  if (first) return;
  std::string where;
  if (path.empty()) {
    where = "value";
  } else {
    where = "field " + root;
    for (const std::string& p : path) where += "." + p;
  }
  first = util::Error("json: cannot unmarshal " + std::string(value_kind) + " into " + where + " of type " + type_name);
}

std::string_view KindText(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

bool KeyMatchesFolded(std::string_view field, std::string_view key) { return FoldKey(field) == FoldKey(key); }

}  // namespace detail

}  // namespace util::json
