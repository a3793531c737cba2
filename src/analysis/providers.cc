/*
 * Carries one review through an AI provider. call_analysis_provider resolves the provider's
 * settings and key, builds the prompt, and has provider_call shape it into that provider's
 * request; send_provider_request returns the decoded JSON, from which a text reader and a usage
 * reader per provider extract the answer and the token counts. The text is then parsed into the
 * analysis and turned into lists. The helpers that inspect JSON tolerate missing or mistyped
 * members, so an unexpected answer ends in an error result. Provider ids are matched exactly and
 * must be normalised first.
 */
#include "analysis/providers.h"

#include <chrono>
#include <limits>

#include "analysis/credentials.h"
#include "analysis/text.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/http_client.h"

namespace quillfen {
namespace {

using nlohmann::json;

// The only time limit set on the exchange, so connecting counts against the same 60 seconds.
constexpr std::chrono::seconds kAnalysisTimeout{60};
constexpr int kMaxOutputTokens = 1200;
// Goes into the OpenAI and Anthropic requests; the Gemini request does not set it.
constexpr double kTemperature = 0.1;

// One row per provider. `settings` is a pointer to member, so the same row selects the provider's
// block in whichever ByokSettings is at hand.
struct Provider {
  std::string_view id;
  ByokProviderSettings ByokSettings::*settings;
  std::string_view prefix;
  std::string_view name;  // in answer errors
};

// A new row also needs its own branches in provider_call and call_analysis_provider, whose final
// else handles every remaining id as Gemini.
constexpr Provider kProviders[] = {
    {"openai", &ByokSettings::openai, "openai/", "OpenAI"},
    {"anthropic", &ByokSettings::anthropic, "anthropic/", "Anthropic"},
    {"gemini", &ByokSettings::gemini, "google/", "Gemini"},
};

// The pointer refers to the constant table and stays valid for the whole run; null means an
// unknown id.
const Provider* find_provider(std::string_view id) {
  for (const Provider& p : kProviders) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Null when `value` is not an object or lacks the key. A member that is JSON null still gives a
// pointer, so callers check the type as well. The result points into `value` and must not outlive
// it.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// name + " API error: " + the body's error message, or name + " API response
// did not include analysis text".
std::string provider_error_message(std::string_view name, const json& body) {
  const json* error = member(body, "error");
  const json* message = error ? member(*error, "message") : nullptr;
  if (message != nullptr && message->is_string()) {
    return std::string(name) + " API error: " + message->get<std::string>();
  }
  return std::string(name) + " API response did not include analysis text";
}

std::optional<std::string> trimmed_non_empty(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A count is a non-negative JSON integer; anything else counts 0.
std::optional<std::uint64_t> count_of(const json* value) {
  if (value == nullptr) return std::nullopt;
  // The parser stores non-negative integers as unsigned; the signed case below covers values built
  // otherwise. A number written as 12.0 is a float and does not count.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  // Nothing rather than 0, so a caller can fall back to a computed total.
  return std::nullopt;
}

// Saturates instead of wrapping. Comparing with the maximum minus b avoids overflow in the test
// itself: for a at the maximum and b = 1 the result stays at the maximum.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// " OpenAI " becomes "openai", the spelling used by both the provider table and the secret names.
std::string normalize_provider_id(std::string_view id) { return ascii::lower(utf8::trim(id)); }

std::string gemini_thinking_level(std::string_view model) {
  if (model == "gemini-3.1-pro-preview") return "high";
  if (model == "gemini-3-flash-preview") return "medium";
  if (model == "gemini-3.1-flash-lite-preview") return "low";
  return "";
}

struct Prompt {
  std::string model;  // unprefixed
  std::string instructions;
  std::string user_message;
};

// Only builds the request. The three forms carry the same instructions, user message, schema and
// output limit under each service's own member names, and the key travels in a header, not in the
// address.
HttpCall provider_call(const Provider& provider, const Prompt& prompt, const std::string& key,
                       const ServiceEndpoints& endpoints) {
  HttpCall call;
  call.method = "POST";
  call.timeout = kAnalysisTimeout;
  call.headers.push_back("Content-Type: application/json");
  json body;
  if (provider.id == "openai") {
    call.url = endpoints.openai + "/v1/responses";
    call.headers.push_back("Authorization: Bearer " + key);
    body = {{"model", prompt.model},
            {"instructions", prompt.instructions},
            {"input", prompt.user_message},
            {"store", false},
            {"max_output_tokens", kMaxOutputTokens},
            {"temperature", kTemperature},
            {"text",
             {{"format",
               {{"type", "json_schema"},
                {"name", "quillfen_analysis"},
                {"strict", true},
                {"schema", analysis_json_schema()}}}}}};
  } else if (provider.id == "anthropic") {
    call.url = endpoints.anthropic + "/v1/messages";
    call.headers.push_back("x-api-key: " + key);
    call.headers.push_back("anthropic-version: 2023-06-01");
    // json::array makes the single message a list; bare braces around name and value pairs would
    // be read as an object.
    body = {{"model", prompt.model},
            {"max_tokens", kMaxOutputTokens},
            {"temperature", kTemperature},
            {"system", prompt.instructions},
            {"messages", json::array({{{"role", "user"}, {"content", prompt.user_message}}})},
            {"output_config",
             {{"format", {{"type", "json_schema"}, {"schema", analysis_json_schema()}}}}}};
  } else {
    // The model id comes from the settings' allow-list; it goes into the
    // path as it is.
    call.url = endpoints.gemini + "/v1beta/models/" + prompt.model + ":generateContent";
    call.headers.push_back("x-goog-api-key: " + key);
    json config = {{"maxOutputTokens", kMaxOutputTokens},
                   {"responseMimeType", "application/json"},
                   {"responseJsonSchema", analysis_json_schema()}};
    // The levels are looked up by unprefixed id, so the "google/" prefix must already be gone from
    // the model.
    std::string level = gemini_thinking_level(prompt.model);
    if (!level.empty()) config["thinkingConfig"] = {{"thinkingLevel", level}};
    body = {{"system_instruction", {{"parts", json::array({{{"text", prompt.instructions}}})}}},
            {"contents",
             json::array(
                 {{{"role", "user"}, {"parts", json::array({{{"text", prompt.user_message}}})}}})},
            {"generationConfig", std::move(config)}};
  }
  // The recorded texts may hold invalid UTF-8. With the replace handler such bytes become U+FFFD,
  // where the default handler would throw.
  call.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return call;
}

// Sends the request and decodes the whole answer as JSON; a status outside
// 200 to 299 is the provider's error.
Result<json> send_provider_request(const HttpCall& call) {
  Result<HttpAnswer> answer = send_http(call);
  if (!answer.ok()) return fail(answer.error());
  // Parsing without exceptions: broken JSON gives a discarded value. This is tested before the
  // status, so an HTML error page with status 502 is reported as not being JSON, with the status
  // in the text.
  json body = json::parse(answer.value().body, nullptr, false);
  if (body.is_discarded()) {
    return fail("error decoding response body: the answer is not JSON (HTTP status " +
                std::to_string(answer.value().status) + ")");
  }
  if (answer.value().status < 200 || answer.value().status > 299) {
    return fail(provider_error_message("Provider", body));
  }
  return body;
}

// A string in output_text decides alone, even when it is blank. Otherwise the texts of all output
// items are joined by line breaks, and items without text content are skipped.
std::optional<std::string> openai_text(const json& body) {
  if (const json* text = member(body, "output_text"); text != nullptr && text->is_string()) {
    return trimmed_non_empty(text->get_ref<const std::string&>());
  }
  const json* output = member(body, "output");
  if (output == nullptr || !output->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const json& item : *output) {
    const json* content = member(item, "content");
    std::optional<std::string> text = collect_text_parts(content ? *content : json(nullptr));
    if (!text) continue;
    if (any) joined += '\n';
    joined += *text;
    any = true;
  }
  return trimmed_non_empty(joined);
}

Result<std::optional<std::string>> anthropic_text(const json& body) {
  // Tested before the text is read, because JSON cut off at the token limit would otherwise
  // surface only as a parse failure that hides the cause.
  if (const json* stop = member(body, "stop_reason");
      stop != nullptr && stop->is_string() && *stop == "max_tokens") {
    return fail("Anthropic API response was truncated before completing analysis JSON");
  }
  const json* content = member(body, "content");
  return collect_text_parts(content ? *content : json(nullptr));
}

// Reads the first candidate only; an answer without candidates has no text and becomes the
// provider's error.
std::optional<std::string> gemini_text(const json& body) {
  const json* candidates = member(body, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return std::nullopt;
  const json* content = member(candidates->front(), "content");
  const json* parts = content ? member(*content, "parts") : nullptr;
  return parts ? collect_text_parts(*parts) : std::nullopt;
}

}  // namespace

Result<ByokProviderSettings> select_provider_settings(const ByokSettings& byok,
                                                      std::string_view provider_id) {
  const Provider* provider = find_provider(provider_id);
  if (provider == nullptr) return fail("Unsupported provider");
  return byok.*(provider->settings);
}

// For gemini, "google/gemini-3-flash-preview" becomes "gemini-3-flash-preview". An unknown
// provider or a model without the prefix comes back unchanged.
std::string unprefixed_model_id(std::string_view provider_id, std::string_view model) {
  const Provider* provider = find_provider(provider_id);
  if (provider != nullptr && model.substr(0, provider->prefix.size()) == provider->prefix) {
    model.remove_prefix(provider->prefix.size());
  }
  return std::string(model);
}

// Reverses unprefixed_model_id. A model that already has the prefix is left alone, so applying
// this twice does not double it.
std::string prefixed_model_id(std::string_view provider_id, std::string_view model) {
  const Provider* provider = find_provider(provider_id);
  if (provider == nullptr || model.substr(0, provider->prefix.size()) == provider->prefix) {
    return std::string(model);
  }
  return std::string(provider->prefix) + std::string(model);
}

// Parts without a string in "text" are skipped, so texts "a" and "b" with another kind of part
// between them give "a", a line break and "b". Only the joined whole is trimmed, and a blank whole
// counts as no text.
std::optional<std::string> collect_text_parts(const json& parts) {
  if (!parts.is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const json& part : parts) {
    const json* text = member(part, "text");
    if (text == nullptr || !text->is_string()) continue;
    if (!first) joined += '\n';
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  return trimmed_non_empty(joined);
}

TokenUsage openai_usage(const json& body) {
  const json* usage = member(body, "usage");
  if (usage == nullptr) return {};
  TokenUsage u;
  u.input_tokens = count_of(member(*usage, "input_tokens")).value_or(0);
  u.output_tokens = count_of(member(*usage, "output_tokens")).value_or(0);
  // The provider's own total wins, even a 0; the sum is used only when the total is missing or not
  // a valid count.
  u.total_tokens =
      count_of(member(*usage, "total_tokens")).value_or(add(u.input_tokens, u.output_tokens));
  return u;
}

TokenUsage anthropic_usage(const json& body) {
  const json* usage = member(body, "usage");
  if (usage == nullptr) return {};
  TokenUsage u;
  u.input_tokens = count_of(member(*usage, "input_tokens")).value_or(0);
  u.output_tokens = count_of(member(*usage, "output_tokens")).value_or(0);
  // No total is read from this answer; it is always the sum of the two counts.
  u.total_tokens = add(u.input_tokens, u.output_tokens);
  return u;
}

TokenUsage gemini_usage(const json& body) {
  const json* usage = member(body, "usageMetadata");
  if (usage == nullptr) return {};
  TokenUsage u;
  u.input_tokens = count_of(member(*usage, "promptTokenCount")).value_or(0);
  std::uint64_t candidates = count_of(member(*usage, "candidatesTokenCount")).value_or(0);
  std::uint64_t thoughts = count_of(member(*usage, "thoughtsTokenCount")).value_or(0);
  // Thinking tokens count as output and are therefore priced at the output rate: 200 candidate and
  // 300 thought tokens give 500.
  u.output_tokens = add(candidates, thoughts);
  u.total_tokens =
      count_of(member(*usage, "totalTokenCount")).value_or(add(u.input_tokens, u.output_tokens));
  return u;
}

Result<AnalyzeLogResult> call_analysis_provider(const AppSettings& settings,
                                                const AnalyzeLogRequest& request,
                                                const AnalysisServices& services) {
  const std::string provider_id = normalize_provider_id(request.provider_id);
  Result<ByokProviderSettings> provider_settings =
      select_provider_settings(settings.byok, provider_id);
  if (!provider_settings.ok()) return fail(provider_settings.error());
  // Cannot be null: the selection above has just found the same id in the same table.
  const Provider& provider = *find_provider(provider_id);

  Result<std::optional<std::string>> key = read_secure_credential(*services.secrets, provider_id);
  if (!key.ok()) return fail(key.error());
  // A blank key counts as not configured. Trimming serves this test only; the header gets the key
  // as stored, which is why the control character check takes it untrimmed.
  if (!key.value() || utf8::trim(*key.value()).empty()) {
    return fail("API key is not configured for this provider");
  }
  // A key stored by another program never reaches a header unchecked.
  if (has_control_character(*key.value())) return fail(kKeyControlCharacterError);

  Prompt prompt;
  prompt.model = unprefixed_model_id(provider_id, provider_settings.value().model);
  // One language name serves the instructions, the user message and the lists built from the
  // answer, which keeps the three consistent.
  const std::string language = analysis_language_name(request.locale);
  prompt.instructions = analysis_instructions(language);
  prompt.user_message = build_analysis_payload(request.log, language);

  Result<json> body =
      send_provider_request(provider_call(provider, prompt, *key.value(), services.endpoints));
  if (!body.ok()) return fail(body.error());

  std::optional<std::string> text;
  TokenUsage usage;
  if (provider.id == "openai") {
    text = openai_text(body.value());
    usage = openai_usage(body.value());
  } else if (provider.id == "anthropic") {
    Result<std::optional<std::string>> anthropic = anthropic_text(body.value());
    if (!anthropic.ok()) return fail(anthropic.error());
    text = anthropic.value();
    usage = anthropic_usage(body.value());
  } else {
    text = gemini_text(body.value());
    usage = gemini_usage(body.value());
  }
  // Reached also with a success status, when the body has no usable text; an error message in the
  // body then becomes the cause.
  if (!text) return fail(provider_error_message(provider.name, body.value()));

  Result<AnalysisJsonV2> analysis = parse_analysis_json(*text);
  if (!analysis.ok()) return fail(analysis.error());
  AnalysisLists lists = build_analysis_lists(analysis.value(), language);
  // The fields are given by position. The model goes back unprefixed, and record_analysis_usage
  // adds the prefix again for the price lookup.
  return AnalyzeLogResult{provider_id,
                          prompt.model,
                          kAnalysisVersion,
                          usage,
                          std::move(lists.risk),
                          std::move(lists.advice),
                          std::move(lists.follow_up)};
}

}  // namespace quillfen
