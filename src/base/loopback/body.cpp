/*
 * Decodes the first JSON value of a body and ignores whatever follows it. The library's SAX tree
 * builder does the decoding, wrapped by LimitedDom, which counts container depth and throws on the
 * level past the limit. DecodeFirstValue runs a non-strict parse and turns the depth throw and
 * library exceptions into Fail results.
 */
#include "base/loopback/body.h"

#include <fmt/format.h>

namespace tavrin::loopback {
namespace {

struct TooDeep {};

// The library's own tree builder, with a nesting limit in front of it.
class LimitedDom : public nlohmann::detail::json_sax_dom_parser<json::Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json::Json>;
  // The true argument makes the builder throw on parse errors, which end up in the
  // library-exception catch below.
  LimitedDom(json::Json& root, int maxDepth) : Base(root, true), maxDepth_(maxDepth) {}

  // These hide rather than override the base members. sax_parse is a template on the SAX type, so
  // it calls these versions.
  bool start_object(std::size_t n) {
    enter();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  // Depth counts from 1 at the outermost container. With maxDepth 10, ten levels pass and the
  // eleventh throws.
  void enter() {
    if (++depth_ > maxDepth_) throw TooDeep{};
  }
  int depth_ = 0;
  int maxDepth_;
};

}  // namespace

Result<json::Json> DecodeFirstValue(std::string_view body, int maxDepth) {
  json::Json root;
  LimitedDom dom(root, maxDepth);
  try {
    // Not strict: the parser stops after the first complete value.
    if (!json::Json::sax_parse(body.begin(), body.end(), &dom, nlohmann::json::input_format_t::json,
                               false)) {
      return Fail("json: invalid body");
    }
  } catch (const TooDeep&) {
    return Fail(fmt::format("json: nesting deeper than {} levels", maxDepth));
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  // root was filled in place by dom during the parse.
  return root;
}

}  // namespace tavrin::loopback
