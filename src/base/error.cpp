// Error wrapping and Go-style quoting.
#include "base/error.hpp"

#include "base/text.hpp"

#include <cstdio>

namespace inkfold {

// Each construction makes a new node, so equal texts still differ; copies share the node and
// compare equal.
Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

// The cause's text is copied into the message here, so message() never walks the chain.
Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = cause.node_;
  return Error(std::move(node));
}

// Compares node addresses down the chain, starting with this error itself; a matching text does
// not count.
bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::optional<Error> Error::unwrap() const {
  if (!node_->cause) return std::nullopt;
  // The cast only restores the pointer type the constructor takes. The result shares the cause's
  // node, so it equals the original error.
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8(text, i, &cp);
    if (n == 0) {
      // One bad byte is escaped and decoding resumes at the next, so valid text after it survives.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace inkfold
