#pragma once
// The platform's services behind the core's interfaces on Linux: folder watches by inotify, the
// application in front from the X11 desktop, PDF thumbnails from pdftoppm. The desktop shell and
// the command harness wire the same ones.

#include "core/app.h"

namespace morrowen {

// Points `app` at the watcher factory and the front-application probe, and registers the PDF
// thumbnailer process-wide. What it wires lives as long as the process. Call once, before `app`
// serves anything.
void wire_stand_ins(App& app);

}  // namespace morrowen
