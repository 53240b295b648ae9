#include "core/bridge_request.hpp"

namespace qvx::bridge_request {

namespace {

// Checks the text's form and nesting without building a value. nlohmann's SAX
// driver keeps its own stack, so a refusal past the depth costs no recursion.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthCheck(std::size_t max_depth) : max_depth_(max_depth) {}

  bool too_deep() const { return too_deep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) too_deep_ = true;
    return !too_deep_;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::string form_text() { return R"(the request must be {"cmd": NAME, "args": {...}})"; }

std::string too_large_text(const Limits& limits) {
  return "the request is larger than " + std::to_string(limits.max_body) + " bytes";
}

std::expected<Request, std::string> read(std::string_view body, const Limits& limits) {
  if (body.size() > limits.max_body) return std::unexpected(too_large_text(limits));
  // The JSON reader takes a NUL byte for the end of its input; JSON text holds
  // none (inside a string it is written \u0000), so the bytes after it must not
  // be skipped unread.
  if (body.find('\0') != std::string_view::npos) return std::unexpected(form_text());
  DepthCheck check(limits.max_depth);
  const bool well_formed = nlohmann::json::sax_parse(body.begin(), body.end(), &check);
  if (check.too_deep()) {
    return std::unexpected("the request nests deeper than " + std::to_string(limits.max_depth) + " levels");
  }
  if (!well_formed) return std::unexpected(form_text());

  auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(form_text());
  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return std::unexpected(form_text());
  Request request;
  request.cmd = std::move(cmd->get_ref<std::string&>());
  if (request.cmd.size() > limits.max_name) {
    return std::unexpected("the command name is longer than " + std::to_string(limits.max_name) + " bytes");
  }
  const auto args = value.find("args");
  request.args = args == value.end() ? nlohmann::json::object() : std::move(*args);
  if (const auto id = value.find("id"); id != value.end()) request.id = std::move(*id);
  return request;
}

}  // namespace qvx::bridge_request
