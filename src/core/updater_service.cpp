#include "core/updater_service.hpp"

#include "core/task_pool.hpp"

namespace qvx::updater {

namespace {

// Two workers: a check can run while a download takes its time.
constexpr std::size_t workers = 2;

struct Service {
  explicit Service(std::unique_ptr<Updater> given) : updater(std::move(given)) {}
  // Downloads under way end early; the pool then finishes what is queued.
  ~Service() { updater->cancel(); }

  std::unique_ptr<Updater> updater;
  TaskPool pool{workers};  // last, so that it stops before the updater goes
};

// The work of a call runs on the service's own threads, past the router's
// guard: a failure there must still answer the page and leave the worker alive.
template <typename Work>
void answer_from(const plugins::Reply& reply, Work work) {
  plugins::Answer answer;
  try {
    answer = work();
  } catch (const std::exception& error) {
    answer = std::unexpected(std::string(error.what()));
  }
  reply(std::move(answer));
}

plugins::Answer done(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void provide(plugins::Router& router, std::unique_ptr<Updater> updater) {
  const auto service = std::make_shared<Service>(std::move(updater));
  // Tasks hold the service by address: the pool is part of it and ends its tasks before it goes.
  router.provide("plugin:updater|check", [service](const nlohmann::json&, plugins::Reply reply) {
    service->pool.post([updater = service->updater.get(), reply = std::move(reply)] {
      answer_from(reply, [updater]() -> plugins::Answer {
        auto offer = updater->check();
        if (!offer) return std::unexpected(std::move(offer.error()));
        return *offer ? to_json(**offer) : nlohmann::ordered_json(nullptr);
      });
    });
  });
  using Step = std::expected<void, std::string> (Updater::*)(std::uint64_t);
  const auto with_offer = [&](const char* name, Step step) {
    router.provide(name, [service, step](const nlohmann::json& args, plugins::Reply reply) {
      const auto rid = args.find("rid");
      if (rid == args.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0) {
        return reply(std::unexpected(std::string("The call names no update offer (rid)")));
      }
      service->pool.post([updater = service->updater.get(), step, id = rid->get<std::uint64_t>(),
                          reply = std::move(reply)] {
        answer_from(reply, [&] { return done((updater->*step)(id)); });
      });
    });
  };
  with_offer("plugin:updater|download", &Updater::download);
  with_offer("plugin:updater|install", &Updater::install);
  with_offer("plugin:updater|download_and_install", &Updater::download_and_install);
}

}  // namespace qvx::updater
