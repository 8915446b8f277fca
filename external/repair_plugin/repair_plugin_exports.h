// Declares the five entry points of a repair plug-in for each routed extension
// in the list: Vqs<Ext>Init, Vqs<Ext>GeneralRepair, Vqs<Ext>GetRepairInfo,
// Vqs<Ext>AdvanceRepair and Vqs<Ext>Destroy, forwarding to the plug-in's own
// functions. Shared by the stand-in plug-ins and the scripted test plug-in.
#pragma once

#include <cstdint>

// C linkage keeps the names unmangled so a loader can look them up as Vqs<Ext>Init and so on.
// Default visibility exports them even when the build hides symbols.
#define REPAIR_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Each shared function receives first the name of the exported entry point that called it, so one
// body serves every extension.
int32_t PluginInit(const char* word, const char* logPath, const char* config, const char* tempPath);
int32_t PluginGeneralRepair(const char* word, const char* damagedPath, const char* outFilePath);
int32_t PluginGetRepairInfo(const char* word, const char* damagedPath, char* buffer);
// The advanced repair also gets a sample file path alongside the damaged file and the output path.
int32_t PluginAdvanceRepair(const char* word, const char* damagedPath, const char* samplePath,
                            const char* outFilePath);
void PluginDestroy(const char* word);

// Ext is pasted into each function name and also turned into a string for the word argument. For
// example, REPAIR_PLUGIN_ENTRY_POINTS(Foo) defines VqsFooInit, which passes "VqsFooInit". The
// exported signatures drop the word parameter, and Destroy takes no arguments.
#define REPAIR_PLUGIN_ENTRY_POINTS(Ext)                                                                       \
    REPAIR_PLUGIN_EXPORT int32_t Vqs##Ext##Init(const char* logPath, const char* config, const char* tempPath) \
    {                                                                                                         \
        return PluginInit("Vqs" #Ext "Init", logPath, config, tempPath);                                     \
    }                                                                                                         \
    REPAIR_PLUGIN_EXPORT int32_t Vqs##Ext##GeneralRepair(const char* damagedPath, const char* outFilePath)    \
    {                                                                                                         \
        return PluginGeneralRepair("Vqs" #Ext "GeneralRepair", damagedPath, outFilePath);                    \
    }                                                                                                         \
    REPAIR_PLUGIN_EXPORT int32_t Vqs##Ext##GetRepairInfo(const char* damagedPath, char* buffer)               \
    {                                                                                                         \
        return PluginGetRepairInfo("Vqs" #Ext "GetRepairInfo", damagedPath, buffer);                         \
    }                                                                                                         \
    REPAIR_PLUGIN_EXPORT int32_t Vqs##Ext##AdvanceRepair(const char* damagedPath, const char* samplePath,     \
                                                         const char* outFilePath)                             \
    {                                                                                                         \
        return PluginAdvanceRepair("Vqs" #Ext "AdvanceRepair", damagedPath, samplePath, outFilePath);        \
    }                                                                                                         \
    REPAIR_PLUGIN_EXPORT void Vqs##Ext##Destroy()                                                             \
    {                                                                                                         \
        PluginDestroy("Vqs" #Ext "Destroy");                                                                 \
    }
