// Fixed answers of the remote-repair manager.
#include "RemoteRepairManagerWrapper.h"

// Each of these returns at once and keeps no state: the void ones do nothing, the bool ones answer
// false, the int32_t ones -1 and Reserved9 an empty string.
void RemoteRepairManagerWrapper::Reserved1() {}
void RemoteRepairManagerWrapper::Reserved2() {}
void RemoteRepairManagerWrapper::Reserved3() {}
bool RemoteRepairManagerWrapper::Reserved4() { return false; }
bool RemoteRepairManagerWrapper::Reserved5() { return false; }
int32_t RemoteRepairManagerWrapper::Reserved6() { return -1; }
int32_t RemoteRepairManagerWrapper::Reserved7() { return -1; }
void RemoteRepairManagerWrapper::Reserved8() {}
const char* RemoteRepairManagerWrapper::Reserved9() { return ""; }
int32_t RemoteRepairManagerWrapper::Reserved10() { return -1; }
void RemoteRepairManagerWrapper::Reserved11() {}
// The callback is dropped without ever being called.
void RemoteRepairManagerWrapper::Reserved12(std::function<void()>) {}
void RemoteRepairManagerWrapper::Reserved13() {}
