// What the GTK facilities share with the window (window.cpp): the UI
// thread, the window itself and whether the scripted self-test runs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace tavrine::shell::platform::linux_impl {

// Queues `fn` on the GTK main loop; safe from any thread.
void runOnMain(std::function<void()> fn);
bool onMainThread();
// The window "main", or null before it exists.
GtkWindow* mainWindow();
// The window runs its scripted self-test: dialogs are answered by the
// window itself after a short delay.
bool selfTestRunning();
// One "self-test: LINE" line on stdout.
void selfTestSay(const std::string& line);

// Installs the dialogs, clipboard and window control into services().
void installGtkFacilities();

}  // namespace tavrine::shell::platform::linux_impl
