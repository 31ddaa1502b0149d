#include "platform/stand_ins.h"

#include "core/pdf_thumbnailer.h"
#include "platform/inotify_watcher.h"
#include "platform/pdftoppm_thumbnailer.h"
#include "platform/x11_front_app.h"

namespace morrowen {

void wire_stand_ins(App& app) {
  static X11FrontAppProbe front_app;
  app.front_app = &front_app;
  app.fs_watchers = &inotify_watcher_factory();
  // PDFs get no thumbnail when the tool is not installed.
  static PdftoppmThumbnailer pdf_thumbnailer;
  set_pdf_thumbnailer(&pdf_thumbnailer);
}

}  // namespace morrowen
