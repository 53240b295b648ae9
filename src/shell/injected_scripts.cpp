#include "shell/injected_scripts.hpp"

#include <map>

namespace qvx::shell::scripts {

namespace {

// Creates window.__BRIDGE__ with the command call and the event subscription.
// Requests travel as one JSON text {"id", "cmd", "args"} with the id first, so a
// request the native side refuses to read can still be answered. They go to the
// relay in the bridge's own script world as an event on this document (taken
// here, before any page script could change what it means). Answers and events
// come back through the two hidden members; a reload starts afresh, so nothing
// of an earlier document can be settled or called here.
constexpr std::string_view core_script = R"js((() => {
  'use strict';
  if (window.__BRIDGE__) return;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Request = CustomEvent;
  const target = document;
  const post = (text) => {
    dispatch.call(target, new Request('qvx-bridge-request', { detail: text }));
  };
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (err) {
        pending.delete(id);
        reject(err instanceof Error ? err.message : String(err));
      }
    });
  }

  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      () => () => {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
      },
      (err) => {
        listeners.delete(id);
        throw err;
      });
  }

  const bridge = {
    core: { invoke },
    event: {
      listen,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload }),
      emitTo: (target, event, payload) =>
        invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload }),
    },
  };
  const hidden = (value) => ({ value, enumerable: false, writable: false, configurable: false });
  Object.defineProperty(bridge, '__answer', hidden((id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  }));
  Object.defineProperty(bridge, '__event', hidden((message) => {
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== message.event) continue;
      try {
        listener.handler({ event: message.event, payload: message.payload });
      } catch (err) {
        console.error(err);
      }
    }
  }));
  Object.defineProperty(window, '__BRIDGE__', hidden(bridge));
})();
)js";

// Interfaces 2 to 7 add their member only to a bridge that exists.
std::string member_script(std::string_view member, std::string_view body) {
  return "(() => {\n  'use strict';\n  const bridge = window.__BRIDGE__;\n  if (!bridge) return;\n"
         "  const invoke = bridge.core.invoke;\n  bridge." +
         std::string(member) + " = " + std::string(body) + ";\n})();\n";
}

const std::map<std::string, std::string, std::less<>>& interface_scripts() {
  static const std::map<std::string, std::string, std::less<>> scripts{
    {"core", std::string(core_script)},
    {"autostart", member_script("autostart", R"js({
    isEnabled: () => invoke('plugin:autostart|is_enabled', {}),
    enable: () => invoke('plugin:autostart|enable', {}),
    disable: () => invoke('plugin:autostart|disable', {}),
  })js")},
    {"dialog", member_script("dialog", R"js({
    message: (message, options) => invoke('plugin:dialog|message', { ...(options || {}), message: String(message) }),
    ask: (message, options) =>
      invoke('plugin:dialog|message', { ...(options || {}), message: String(message), buttons: 'YesNo' }),
    confirm: (message, options) =>
      invoke('plugin:dialog|message', { ...(options || {}), message: String(message), buttons: 'OkCancel' }),
    open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
    save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
  })js")},
    {"opener", member_script("opener", R"js({
    openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }),
    openPath: (path) => invoke('plugin:opener|open_path', { path: String(path) }),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }),
  })js")},
    {"process", member_script("process", R"js({
    exit: (code) => invoke('plugin:process|exit', { code: code === undefined ? 0 : code }),
    relaunch: () => invoke('plugin:process|restart', {}),
  })js")},
    {"shell", member_script("shell", R"js({
    open: (path) => invoke('plugin:shell|open', { path: String(path) }),
  })js")},
    {"updater", member_script("updater", R"js({
    check: (options) => invoke('plugin:updater|check', options || {}).then((offer) => {
      if (!offer) return null;
      const fields = { ...offer };
      return {
        ...fields,
        download: () => invoke('plugin:updater|download', fields),
        install: () => invoke('plugin:updater|install', fields),
        downloadAndInstall: () => invoke('plugin:updater|download_and_install', fields),
      };
    }),
  })js")},
  };
  return scripts;
}

// The native dialog service: every alert becomes a message box, without waiting.
constexpr std::string_view dialog_script = R"js((() => {
  'use strict';
  const bridge = window.__BRIDGE__;
  if (!bridge) return;
  const invoke = bridge.core.invoke;
  window.alert = (message) => {
    invoke('plugin:dialog|message', { message: String(message) }).catch(() => {});
  };
  window.confirm = async (message) => invoke('plugin:dialog|confirm', { message: String(message) });
})();
)js";

// The system shell service: links that open a new window go to the system instead.
constexpr std::string_view shell_link_script = R"js((() => {
  'use strict';
  const bridge = window.__BRIDGE__;
  if (!bridge) return;
  const invoke = bridge.core.invoke;
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented) return;
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    event.preventDefault();
    invoke('plugin:shell|open', { path: href }).catch(() => {});
  });
})();
)js";

// The opener service: a plain (or Ctrl/Shift) left click on such a link opens it.
constexpr std::string_view opener_link_script = R"js((() => {
  'use strict';
  const bridge = window.__BRIDGE__;
  if (!bridge) return;
  const invoke = bridge.core.invoke;
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: link.href }).catch(() => {});
  });
})();
)js";

}  // namespace

std::expected<std::vector<std::string>, std::string> global_interfaces(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  for (const auto& name : names) {
    const auto script = interface_scripts().find(name);
    if (script == interface_scripts().end()) return std::unexpected("no global interface named \"" + name + "\"");
    result.push_back(script->second);
  }
  return result;
}

std::vector<std::string> service_scripts() {
  return {std::string(dialog_script), std::string(shell_link_script), std::string(opener_link_script)};
}

std::string relay_script() {
  // The message channel exists only in this world, and this script only in the
  // top document: no frame, of any origin, can post on it. The relay passes on
  // the text alone.
  return R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.)js" +
         std::string(channel) + R"js(;
  document.addEventListener('qvx-bridge-request', (event) => {
    if (typeof event.detail === 'string') channel.postMessage(event.detail);
  });
})();
)js";
}

std::string answer_call(long long id, bool ok, std::string_view value_json) {
  return "window.__BRIDGE__ && window.__BRIDGE__.__answer(" + std::to_string(id) + ", " + (ok ? "true" : "false") +
         ", " + std::string(value_json) + ");";
}

std::string deliver_event(std::string_view event_json) {
  return "window.__BRIDGE__ && window.__BRIDGE__.__event(" + std::string(event_json) + ");";
}

}  // namespace qvx::shell::scripts
