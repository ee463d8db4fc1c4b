#pragma once
// What every secondary window (remote desktop, file transfer, terminal, port
// forward) needs of its engine: closing and raising itself, and the tab bar's
// surroundings.
#include <cstdint>
#include <functional>
#include <string>

#include "desktop/widgets/tabbar_widget.h"

namespace host {
class Engine;
}

namespace app::desktop {

// Through the multi-window manager when the process has one (it keeps its
// window records and positions), otherwise straight to the window host.
std::function<void()> engineWindowCloser(host::Engine& engine, std::int64_t id);
std::function<void()> engineWindowRaiser(host::Engine& engine, std::int64_t id);

// The tab bar's environment in window `id`: the app state and the bar's
// click detector.
TabBarEnv engineTabBarEnv(host::Engine& engine, std::int64_t id);

// Answers the window calls of the engine's window: "rebuild" runs `reload`,
// any other method goes to `handle` with its text argument (empty when none).
void takeEngineWindowCalls(host::Engine& engine, std::function<void()> reload,
                           std::function<void(const std::string& method, const std::string& arg)> handle);

}  // namespace app::desktop
