/*
 * Loads the catalogue of reference vectors. A small recursive-descent JSON reader turns
 * vectors.json into a tree of Values, and LoadReferenceVectors walks its "vectors" array into
 * ReferenceVector records whose paths sit under ZORVA_VECTORS_DIR. A vector whose outcome is "ok"
 * gets an output name and an expected file. Any other vector gets an error kind, looked up by name
 * through ErrorKindFromName, and a list of accepted messages, which IsListedFailure later compares
 * against an outcome line built by ErrorLine. Malformed JSON or an unknown kind name throws
 * std::runtime_error.
 */
#include "tests/support/reference_vectors.h"

#include <cctype>
#include <map>
#include <stdexcept>

#include "base/conversion_error.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"

namespace zorva::test {
namespace {

// Just enough JSON for vectors.json: objects, arrays, strings (with the usual escapes),
// numbers and literals; the catalogue is our own file, so anything else is an error.
class JsonReader {
 public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}

  // A parsed node in which only the members matching `type` are filled. Numbers and literals come
  // back as Other with nothing kept, because readers of the catalogue only look at strings, arrays
  // and objects.
  struct Value {
    enum class Type { String, Array, Object, Other } type = Type::Other;
    std::string string;
    std::vector<Value> items;
    std::map<std::string, Value> members;
  };

  // Parses exactly one value, then rejects anything but whitespace after it, such as a second
  // top-level object.
  Value Parse() {
    Value value = ParseValue();
    SkipSpace();
    if (at_ != text_.size()) throw std::runtime_error("vectors.json: trailing text");
    return value;
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips whitespace first, so callers see the next significant character. It throws at the end of
  // the text, which is how an unterminated string, array or object is reported.
  char Peek() {
    SkipSpace();
    if (at_ >= text_.size()) throw std::runtime_error("vectors.json: unexpected end");
    return text_[at_];
  }
  void Expect(char c) {
    if (Peek() != c) throw std::runtime_error(std::string("vectors.json: expected ") + c);
    ++at_;
  }
  Value ParseValue() {
    Value value;
    const char c = Peek();
    if (c == '"') {
      value.type = Value::Type::String;
      value.string = ParseString();
    } else if (c == '[') {
      value.type = Value::Type::Array;
      ++at_;
      // An empty array is handled up front, so the loop below always parses at least one element.
      if (Peek() == ']') { ++at_; return value; }
      for (;;) {
        value.items.push_back(ParseValue());
        if (Peek() == ',') { ++at_; continue; }
        Expect(']');
        break;
      }
    } else if (c == '{') {
      value.type = Value::Type::Object;
      ++at_;
      if (Peek() == '}') { ++at_; return value; }
      for (;;) {
        Peek();
        std::string key = ParseString();
        Expect(':');
        // A repeated key keeps its last value, because std::map assignment overwrites the earlier
        // one.
        value.members[key] = ParseValue();
        if (Peek() == ',') { ++at_; continue; }
        Expect('}');
        break;
      }
    } else {
      // Numbers and the literals true, false and null are skipped as a run of the characters they
      // can contain, with no conversion. Any other character consumes nothing and yields Other,
      // leaving the caller to check what follows.
      while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                                    text_[at_] == '.' || text_[at_] == '+')) {
        ++at_;
      }
    }
    return value;
  }
  // Reads up to the first unescaped quote and decodes escapes along the way; an escaped quote is
  // taken by the default case below and does not end the string.
  std::string ParseString() {
    Expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c != '\\') { out += c; continue; }
      if (at_ >= text_.size()) break;
      c = text_[at_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const unsigned code = std::stoul(text_.substr(at_, 4), nullptr, 16);
          at_ += 4;
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: out += c; break;  // \" \\ \/
      }
    }
    Expect('"');
    return out;
  }

  std::string text_;
  std::size_t at_ = 0;
};

// Returns an empty string when the key is absent or its value is not a string, so a missing
// optional field reads as empty instead of throwing.
std::string Member(const JsonReader::Value& object, const std::string& key) {
  const auto found = object.members.find(key);
  return found == object.members.end() ? std::string() : found->second.string;
}

}  // namespace

// Throws on a name missing from the table, so a misspelled kind in the catalogue fails the load
// instead of becoming a wrong kind.
std::uint32_t ErrorKindFromName(const std::string& name) {
  static const std::map<std::string, std::uint32_t> kinds = {
      {"Corrupt", Corrupt},       {"Unsupported", Unsupported},   {"InputRead", InputRead},
      {"OutputWrite", OutputWrite}, {"OutputName", OutputName},   {"SystemFailure", SystemFailure},
      {"VerificationFailed", VerificationFailed}, {"OutOfMemory", OutOfMemory}, {"PathError", PathError},
      {"SourceChanged", SourceChanged}, {"AccessDenied", AccessDenied}, {"NotNsz", NotNsz},
      {"RecoveryStorage", RecoveryStorage}};
  const auto found = kinds.find(name);
  if (found == kinds.end()) throw std::runtime_error("unknown error kind " + name);
  return found->second;
}

std::vector<ReferenceVector> LoadReferenceVectors() {
  const std::string root = ZORVA_VECTORS_DIR;
  const JsonReader::Value catalogue = JsonReader(ReadFile(root + "/vectors.json")).Parse();
  std::vector<ReferenceVector> vectors;
  // A catalogue without a "vectors" member makes at() throw std::out_of_range.
  for (const JsonReader::Value& item : catalogue.members.at("vectors").items) {
    ReferenceVector vector;
    vector.name = Member(item, "name");
    // Any outcome other than "ok", including a missing one, marks a vector that must fail.
    vector.must_convert = Member(item, "outcome") == "ok";
    vector.input_path = root + "/" + vector.name + "/" + Member(item, "input");
    if (vector.must_convert) {
      vector.output_name = Member(item, "output_name");
      vector.expected_path = root + "/" + vector.name + "/" + Member(item, "expected");
    } else {
      vector.kind = ErrorKindFromName(Member(item, "kind"));
      // A failing vector needs a "messages" member, since at() throws without one.
      for (const JsonReader::Value& message : item.members.at("messages").items) vector.messages.push_back(message.string);
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

// Builds the expected line with ErrorLine from this vector's kind, 0 and each accepted message in
// turn, and requires an exact match of the whole outcome; with no messages, nothing matches.
bool ReferenceVector::IsListedFailure(const std::string& outcome) const {
  for (const std::string& message : messages) {
    if (outcome == ErrorLine(kind, 0, message)) return true;
  }
  return false;
}

}  // namespace zorva::test
