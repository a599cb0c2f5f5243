/*
 * Builds the callbacks behind the page commands. State that must outlast this function, the update
 * source and the single onboarding object, sits behind shared pointers captured by the callbacks.
 * The update commands return their result directly, while onboarding and the faucet take a reply
 * object and answer it later from another thread.
 */
#include "desktop/src/backends/page_backends.h"

#include <memory>
#include <mutex>

#include "desktop/src/earn/earn.h"
#include "json/json.h"

namespace qvl::desktop {

CommandBackends page_backends(UpdateSource source) {
  auto updates = std::make_shared<const UpdateSource>(std::move(source));
  struct OnboardingHolder {
    std::mutex mu;
    std::unique_ptr<Onboarding> onboarding;
  };
  auto holder = std::make_shared<OnboardingHolder>();

  CommandBackends b;
  b.check_update = [updates](const CommandEnv&) { return json::write(check_update(*updates)); };
  b.download_update = [updates](const CommandEnv& env, const std::string& name) {
    return download_update(*updates, env.platform, name);
  };
  b.become_validator = [holder](const CommandEnv& env, shell::BridgeReply reply) {
    Onboarding* onboarding;
    {
      // The lock covers only the creation, so two first presses make one object. The pointer stays
      // good after unlocking because the holder never replaces it.
      std::lock_guard lock(holder->mu);
      if (!holder->onboarding) {
        shell::Shell& shell = env.shell;
        holder->onboarding = std::make_unique<Onboarding>(
            env.core, env.platform, [&shell](DialogSpec shape) { return shell.ask(std::move(shape)); });
      }
      onboarding = holder->onboarding.get();
    }
    // The reply is move-only and the outcome's callback must be copyable.
    auto shared_reply = std::make_shared<shell::BridgeReply>(std::move(reply));
    // A good outcome means that the run has started, not that the bond is on chain.
    onboarding->become_validator_async([shared_reply](Status outcome) {
      if (outcome.ok())
        shared_reply->resolve("null");
      else
        shared_reply->reject(outcome.error().message());
    });
  };
  b.faucet = [](const CommandEnv& env, const std::string& address, shell::BridgeReply reply) {
    ask_faucet_async(*env.core, address, std::move(reply));
  };
  return b;
}

}  // namespace qvl::desktop
