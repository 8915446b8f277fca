// A communication library that lacks its read export, placed beside a test
// client program in place of the real one.
#include "NVXCommunicationSDK.h"

NVX_COMM_EXPORT int32_t init_communication_sdk(CommunicationCommonField_t* field)
{
    field->id = 7;
    return 0;
}

NVX_COMM_EXPORT int32_t nvx_comm_connect(CommunicationCommonField_t*)
{
    return 0;
}

NVX_COMM_EXPORT int32_t nvx_comm_write(int32_t*, const char*, uint32_t length, bool)
{
    return static_cast<int32_t>(length);
}

NVX_COMM_EXPORT int32_t close_communication_sdk(int32_t*)
{
    return 1;
}
