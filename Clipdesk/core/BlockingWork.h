// Work long enough to make a window stutter: decoding and scaling pictures,
// reading service replies, looking at files on disk. Such work notes itself
// here, counted apart for the GUI thread, so that tests can show the window
// leaves all of it to its workers and only places finished results.
#pragma once

namespace BlockingWork {

enum class Kind { DecodeImage, ScaleImage, ReadReply, LookAtFiles };

// Counts one piece of work of that kind on the calling thread; any thread.
void note(Kind kind);

// The pieces noted so far on the application's GUI thread, and on all others.
int onGuiThread(Kind kind);
int elsewhere(Kind kind);

}  // namespace BlockingWork
