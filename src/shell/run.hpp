#pragma once
// The program's start-up: the services and the shared state, the built-in
// configuration assembled on a start-up thread, then the desktop shell's event
// loop. Ends the process; answers only when the start-up stops early.
namespace qvx::shell {

int run();

}  // namespace qvx::shell
