// The communication library, bound at run time from the client program's own
// folder on the first service call, and the five thin wrappers through which
// the client calls it. A missing library or export never fails a caller: init
// and connect report -1, read and write 0, close does nothing.
#pragma once

#include <cstdint>

#include "NVXCommunicationSDK.h"

struct CommunicationSdkApi {
    void* module;  // the loaded library; set once, never cleared or unloaded
    InitCommunicationSdkFunction init;
    CommConnectFunction connect;
    CommWriteFunction write;
    CommReadFunction read;
    CloseCommunicationSdkFunction close;
};

// The process-wide table, bound first when no library is loaded yet. A failed
// load is tried again by the next call, on any thread.
const CommunicationSdkApi& loadCommunicationSdk();

int32_t commInit(CommunicationCommonField_t* field);
int32_t commConnect(CommunicationCommonField_t* field);
int32_t commWrite(int32_t* id, const char* data, uint32_t length, bool encode);
int32_t commRead(int32_t* id, char* buffer, uint32_t size, bool decode);
void commClose(int32_t* id);
