// Log-only callbacks: no progress reaches the client.
#include "FixwellVideoDelegate.h"

#include "util/log.h"

// Always returns 0 whatever the type; the extra value and the data pointer are unused.
int32_t FixwellVideoDelegate::OnNotify(int32_t type, uint32_t progress, int32_t, void*)
{
    UTIL_LOG_INFO("FixwellVideoDelegate::OnNotify", "lib_clipsmith notify, type:%d, progress:%u", type, progress);
    return 0;
}

// The five state callbacks each write one log line and change nothing.
void FixwellVideoDelegate::OnStart() { UTIL_LOG_INFO("FixwellVideoDelegate::OnStart", "lib_clipsmith start"); }
void FixwellVideoDelegate::OnStop() { UTIL_LOG_INFO("FixwellVideoDelegate::OnStop", "lib_clipsmith stop"); }
void FixwellVideoDelegate::OnPause() { UTIL_LOG_INFO("FixwellVideoDelegate::OnPause", "lib_clipsmith pause"); }
void FixwellVideoDelegate::OnResume() { UTIL_LOG_INFO("FixwellVideoDelegate::OnResume", "lib_clipsmith resume"); }
void FixwellVideoDelegate::OnFinish() { UTIL_LOG_INFO("FixwellVideoDelegate::OnFinish", "lib_clipsmith finish"); }
