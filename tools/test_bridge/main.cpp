// qvx_test_bridge [--listen 127.0.0.1:PORT] [--service https://HOST:PORT]
//                 [--updater-pubkey BASE64] [--updater-executable PATH]
//
//   The updater options are for tests: the key that releases must be signed
//   with (default: the built-in one) and the file an install replaces in place
//   of the bridge's own executable (default: none; an install then fails).
//
//   POST /invoke        {"cmd": NAME, "args": {...}} -> {"ok": true, "value": V} | {"ok": false, "error": T}
//   GET  /events        server-sent events, data {"event": NAME, "payload": JSON}
//   POST /test/picker   {"answer": PATH or null}: queued answers for the folder picker
//                       (an empty queue answers as a cancelled picker)
//   GET  /test/opened   the targets the opener was asked to open, in order
//   GET  /test/restarts how many times the page asked to restart the client
//   GET  /app/...       the page files built into the client, as the window gets them
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "core/access.hpp"
#include "core/autostart.hpp"
#include "core/bridge_request.hpp"
#include "core/built_in.hpp"
#include "core/commands.hpp"
#include "core/page_files.hpp"
#include "core/plugin_router.hpp"
#include "core/plugin_services.hpp"
#include "engine_timings.hpp"
#include "event_hub.hpp"
#include "updater_setup.hpp"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string service = "https://127.0.0.1";
  std::optional<std::string> updater_pubkey;
  std::string updater_executable;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (k + 1 >= argc) return std::nullopt;
    const std::string value = argv[++k];
    if (arg == "--listen") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos || value.substr(0, colon) != "127.0.0.1") return std::nullopt;
      options.port = std::stoi(value.substr(colon + 1));
    } else if (arg == "--service") {
      options.service = value;
      while (options.service.ends_with('/')) options.service.pop_back();
    } else if (arg == "--updater-pubkey") {
      options.updater_pubkey = value;
    } else if (arg == "--updater-executable") {
      options.updater_executable = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

nlohmann::ordered_json failure(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: qvx_test_bridge [--listen 127.0.0.1:PORT] [--service https://HOST:PORT]\n";
    return 2;
  }

  qvx::test_bridge::EventHub events;
  std::mutex test_mutex;
  std::deque<std::optional<std::string>> picker_answers;
  std::vector<std::string> opened;

  qvx::App app;
  app.base_address = options->service;
  app.engine_timings = qvx::test_bridge::engine_timings_from_environment();
  app.emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    events.publish(nlohmann::ordered_json{{"event", name}, {"payload", payload}}.dump());
  };
  app.pick_folder = [&](std::string_view) -> std::optional<std::string> {
    std::lock_guard lock(test_mutex);
    if (picker_answers.empty()) return std::nullopt;
    auto answer = std::move(picker_answers.front());
    picker_answers.pop_front();
    return answer;
  };
  app.open = [&](std::string_view target) -> std::expected<void, std::string> {
    std::lock_guard lock(test_mutex);
    opened.emplace_back(target);
    return {};
  };

  qvx::commands::AppState state;
  qvx::commands::Dispatcher dispatcher(app, state);
  // Service calls meet the page's access rules first, then the services that
  // need no display, as they do in the window.
  const auto config = qvx::built_in::build(qvx::page_files::embedded());
  if (!config) {
    std::cerr << "cannot build the built-in configuration: " << config.error() << "\n";
    return 1;
  }
  qvx::plugins::Router router(config->access);
  qvx::plugins::provide_app(router, *config);
  qvx::plugins::provide_path(router);
  qvx::autostart::provide(router, config->identifier, config->product_name);
  if (auto updater = qvx::test_bridge::provide_updater(router, app, options->service, options->updater_pubkey,
                                                      options->updater_executable);
      !updater) {
    std::cerr << updater.error() << "\n";
    return 1;
  }
  // The desktop program restarts itself; here the request is only counted.
  int restarts = 0;
  router.provide("plugin:process|restart", [&](const nlohmann::json&, qvx::plugins::Reply reply) {
    {
      std::lock_guard lock(test_mutex);
      ++restarts;
    }
    reply(nlohmann::ordered_json(nullptr));
  });
  httplib::Server server;

  // Requests are read within bounds, and a body past the size limit is not even taken in.
  const qvx::bridge_request::Limits limits;
  server.set_payload_max_length(limits.max_body);
  server.set_error_handler([limits](const httplib::Request&, httplib::Response& response) {
    if (response.status == 413) {
      response.set_content(failure(qvx::bridge_request::too_large_text(limits)).dump(), "application/json");
    }
  });

  server.Post("/invoke", [&](const httplib::Request& request, httplib::Response& response) {
    auto read = qvx::bridge_request::read(request.body, limits);
    nlohmann::ordered_json answer;
    if (!read) {
      response.status = 400;
      answer = failure(std::move(read.error()));
    } else {
      const std::string& name = read->cmd;
      nlohmann::json& args = read->args;
      if (name.starts_with("plugin:")) {
        std::promise<qvx::plugins::Answer> promise;
        auto future = promise.get_future();
        router.route(name, args, qvx::plugins::Caller{},
                     [&promise](qvx::plugins::Answer result) { promise.set_value(std::move(result)); });
        if (auto result = future.get()) {
          answer = {{"ok", true}, {"value", std::move(*result)}};
        } else {
          answer = failure(result.error());
        }
      } else {
        std::promise<qvx::commands::Answer> promise;
        auto future = promise.get_future();
        if (!dispatcher.dispatch(name, std::move(args), [&promise](qvx::commands::Answer result) {
              promise.set_value(std::move(result));
            })) {
          answer = failure(qvx::commands::unknown_command_text(name));
        } else if (auto result = future.get()) {
          answer = {{"ok", true}, {"value", std::move(*result)}};
        } else {
          answer = failure(result.error());
        }
      }
    }
    response.set_content(answer.dump(), "application/json");
  });

  server.Get("/events", [&](const httplib::Request&, httplib::Response& response) {
    auto subscriber = events.subscribe();
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream",
        [&events, subscriber](std::size_t, httplib::DataSink& sink) {
          if (events.closing() || !sink.is_writable()) return false;
          std::string chunk = ": keep-alive\n\n";
          if (auto data = events.next(*subscriber, std::chrono::milliseconds(500))) chunk = "data: " + *data + "\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [&events, subscriber](bool) { events.unsubscribe(subscriber); });
  });

  server.Post("/test/picker", [&](const httplib::Request& request, httplib::Response& response) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("answer") || !(body["answer"].is_string() || body["answer"].is_null())) {
      response.status = 400;
      return;
    }
    std::lock_guard lock(test_mutex);
    picker_answers.push_back(body["answer"].is_null() ? std::nullopt
                                                      : std::optional<std::string>(body["answer"].get<std::string>()));
    response.set_content("{}", "application/json");
  });

  server.Get("/test/opened", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(test_mutex);
    response.set_content(nlohmann::json(opened).dump(), "application/json");
  });

  server.Get("/test/restarts", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(test_mutex);
    response.set_content(std::to_string(restarts), "application/json");
  });

  // The embedded page itself, so that a browser drives exactly what the client ships.
  const qvx::page_files::Provider page(qvx::page_files::embedded());
  server.Get(R"(/app(/.*)?)", [&page](const httplib::Request& request, httplib::Response& response) {
    // The raw path, escapes intact: decoding is the page files' own business.
    const std::string_view target = request.target;
    std::string_view path = target.substr(0, target.find('?'));
    path.remove_prefix(std::string_view("/app").size());
    auto answer = qvx::page_files::answer(page, path);
    if (!answer) {
      response.status = 404;
      return;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(answer->body), answer->content_type);
  });

  const int port = options->port == 0 ? server.bind_to_any_port(options->host) : options->port;
  if (options->port != 0 && !server.bind_to_port(options->host, options->port)) {
    std::cerr << "cannot listen on " << options->host << ":" << options->port << "\n";
    return 1;
  }
  if (port < 0) {
    std::cerr << "cannot listen on " << options->host << "\n";
    return 1;
  }
  // The bridge hands out the storage credential and runs every command: only
  // its own page and clients that name it by its address may ask. A page of
  // another origin that posts to it (a simple request needs no permission)
  // sends its own Origin; a name that merely resolves to this address (DNS
  // rebinding) shows in Host.
  const std::string own_host = options->host + ":" + std::to_string(port);
  const std::string own_origin = "http://" + own_host;
  server.set_pre_routing_handler([own_host, own_origin](const httplib::Request& request, httplib::Response& response) {
    const auto origins = request.get_header_value_count("Origin");
    const bool own = request.get_header_value_count("Host") == 1 && request.get_header_value("Host") == own_host &&
                     (origins == 0 || (origins == 1 && request.get_header_value("Origin") == own_origin));
    if (own) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 403;
    response.set_content(failure("the test bridge serves only its own origin, " + own_origin).dump(),
                         "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  std::cout << "listening on http://" << options->host << ":" << port << std::endl;
  const bool served = server.listen_after_bind();
  events.close();
  return served ? 0 : 1;
}
