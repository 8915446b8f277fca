// One request as the reader thread parses it and the worker runs it.
#pragma once

#include <cstdint>
#include <string>

enum RequestMethod : int32_t {
    REPAIR_GENERAL = 0,
    REPAIR_ADVANCED = 1,
    EXTRACT_FIRST_FRAME_SCALE = 101,
    EXTRACT_VIDEO_INFO = 102,
    EXTRACT_VIDEO_FRAMES = 103,
    VIDEO_IS_GOOD_OR_BAD = 104,
    VIDEO_TO_PICS = 105,
    PICS_TO_VIDEO = 106,
    EXTRACT_METADATA_INFO = 107,
    CHECK_JPEG = 201,
    GET_JPEG_INFO = 202,
    TS_GET_PIC_INFO = 203,
};

struct RepairTask {
    bool quit = false;
    int32_t method = -1;  // -1 when the text names none
    std::string logPath;
    std::string config;
    std::string tempPath;
    std::string damagedPath;
    std::string samplePath;
    std::string outFilePath;
    std::string filePath;
    std::string videoPath;
    std::string photoPath;
    int32_t scale = 0;
    int32_t frameNum = 0;
    std::string outFolder;
    std::string picsFolder;
    // The text could not be read as one well-formed request (a member of the
    // wrong type, an over-long text); such a task is answered with -400.
    bool malformed = false;
};
