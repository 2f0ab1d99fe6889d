// A small JSON reader for the URL test data, until lib/json's parser lands.
// Lone surrogate escapes become U+FFFD, as a browser's USVString would have
// them.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib/json/value.hpp"

namespace qm::url::testing {

class TestJsonReader {
 public:
  explicit TestJsonReader(std::string text) : s_(std::move(text)) {}

  json::Value read() {
    json::Value v = value();
    skip_ws();
    if (p_ != s_.size()) throw std::runtime_error("trailing characters");
    return v;
  }

 private:
  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t'))
      ++p_;
  }
  char next() {
    if (p_ >= s_.size()) throw std::runtime_error("unexpected end");
    return s_[p_++];
  }
  void expect(std::string_view word) {
    if (s_.compare(p_, word.size(), word) != 0) throw std::runtime_error("bad literal");
    p_ += word.size();
  }
  json::Value value() {
    skip_ws();
    char c = s_.at(p_);
    if (c == '{') {
      ++p_;
      json::Object o;
      skip_ws();
      if (s_.at(p_) == '}') return ++p_, json::Value(std::move(o));
      while (true) {
        skip_ws();
        std::string key = string();
        skip_ws();
        if (next() != ':') throw std::runtime_error("expected ':'");
        o[key] = value();
        skip_ws();
        char d = next();
        if (d == '}') return json::Value(std::move(o));
        if (d != ',') throw std::runtime_error("expected ','");
      }
    }
    if (c == '[') {
      ++p_;
      json::Array a;
      skip_ws();
      if (s_.at(p_) == ']') return ++p_, json::Value(std::move(a));
      while (true) {
        a.push_back(value());
        skip_ws();
        char d = next();
        if (d == ']') return json::Value(std::move(a));
        if (d != ',') throw std::runtime_error("expected ','");
      }
    }
    if (c == '"') return json::Value(string());
    if (c == 't') return expect("true"), json::Value(true);
    if (c == 'f') return expect("false"), json::Value(false);
    if (c == 'n') return expect("null"), json::Value(nullptr);
    std::size_t end = p_;
    while (end < s_.size() && std::string_view("+-.0123456789eE").find(s_[end]) != std::string_view::npos) ++end;
    double d = std::stod(s_.substr(p_, end - p_));
    p_ = end;
    return json::Value(d);
  }
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = next();
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 32) - 'a' + 10);
    }
    return v;
  }
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
      out.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 63)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
      out.push_back(static_cast<char>(0x80 | (cp & 63)));
    }
  }
  std::string string() {
    if (next() != '"') throw std::runtime_error("expected string");
    std::string out;
    while (true) {
      char c = next();
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      char e = next();
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xd800 && cp < 0xdc00 && s_.compare(p_, 2, "\\u") == 0) {
            std::size_t save = p_;
            p_ += 2;
            unsigned lo = hex4();
            if (lo >= 0xdc00 && lo < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              p_ = save;
              cp = 0xfffd;
            }
          } else if (cp >= 0xd800 && cp < 0xe000) {
            cp = 0xfffd;
          }
          put_utf8(out, cp);
          break;
        }
        default: out.push_back(e);
      }
    }
  }

  std::string s_;
  std::size_t p_ = 0;
};

inline json::Value read_test_data(const std::string& name) {
  std::ifstream in(std::string(QM_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return TestJsonReader(ss.str()).read();
}

}  // namespace qm::url::testing
