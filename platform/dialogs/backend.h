// What each backend of the dialog framework gives the parts that are the
// same over all of them (worker.cpp).
#pragma once

#include <functional>

namespace owl::impl {

// Has f run on the dialogs' thread, in the order posted; false when there
// is no dialogs' thread to run it (f is then dropped).
bool toui(std::function<void()> f);

} // namespace owl::impl
