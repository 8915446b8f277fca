// Counts of long work by kind, GUI thread apart.
#include "BlockingWork.h"

#include <array>
#include <atomic>

#include <QCoreApplication>
#include <QThread>

namespace BlockingWork {

namespace {

constexpr size_t kKinds = 4;
// Indexed by each Kind's underlying value, so both arrays need one slot per Kind; the four
// enumerators use indexes 0 to 3.
std::array<std::atomic<int>, kKinds> g_gui{};
std::array<std::atomic<int>, kKinds> g_others{};

bool onTheGuiThread()
{
    // With no application object yet, or after it is gone, every note counts as elsewhere.
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

}  // namespace

void note(Kind kind)
{
    (onTheGuiThread() ? g_gui : g_others)[static_cast<size_t>(kind)]++;
}

int onGuiThread(Kind kind)
{
    return g_gui[static_cast<size_t>(kind)].load();
}

int elsewhere(Kind kind)
{
    return g_others[static_cast<size_t>(kind)].load();
}

}  // namespace BlockingWork
