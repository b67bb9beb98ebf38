// The timing dialog as a test drives it.
#include "timing_dialog.h"
#include <atomic>
#include <thread>
#include <gtest/gtest.h>

void WithDialog(Session &s, const std::function<void(DialogDriver &)> &drive)
{
    DialogDriver d;
    std::atomic<bool> done{false};
    std::thread driver([&] {
        if (d.Wait())
            drive(d);
        else
            ADD_FAILURE() << "the dialog did not open";
        // The main thread is inside the dialog's loop until it ends: end it after a failure.
        if (d.dialog && IsWindow(d.dialog) && !d.Gone()) {
            ADD_FAILURE() << "the dialog is still open";
            PostMessageA(d.dialog, WM_COMMAND, IDCANCEL, 0);
        }
        done = true;
    });
    PostMessageA(s.host.window, WM_COMMAND, ID_DELAYS, 0);
    PumpUntil([&] { return done.load(); }, 30000);
    driver.join();
    EXPECT_FALSE(IsWindow(OwnDialog(DIALOG_CAPTION)));
}
