/*
 * Hosts an engine inside a vertical GtkBox. Creating the view builds the engine, gives it the box
 * as its container and hooks its entry-done callback; realising the widget then starts it. The
 * "first-frame" signal comes from the entry finishing or from a failed start, whichever is first.
 */
#include "embedder/view.h"

#include <string>
#include <vector>

struct _KorvelView {
  GtkBox parent_instance;
  korvel::embedder::Engine* engine;
  gboolean first_frame_sent;
};

G_DEFINE_TYPE(KorvelView, korvel_view, GTK_TYPE_BOX)

enum { kSignalFirstFrame, kSignalCount };
static guint view_signals[kSignalCount];

static void korvel_view_emit_first_frame(KorvelView* self) {
  if (self->first_frame_sent) return;
  // Set before emitting, so a handler that leads back here cannot cause a second signal.
  self->first_frame_sent = TRUE;
  g_signal_emit(self, view_signals[kSignalFirstFrame], 0);
}

static void korvel_view_realize(GtkWidget* widget) {
  GTK_WIDGET_CLASS(korvel_view_parent_class)->realize(widget);
  KorvelView* self = KORVEL_VIEW(widget);
  // A widget can be realised again after being unrealised, so an engine that has started is left
  // alone.
  if (self->engine == nullptr || self->engine->started()) return;
  std::string error;
  if (!self->engine->Start(&error)) {
    g_warning("could not load the app: %s", error.c_str());
    // Show the window all the same, without content.
    korvel_view_emit_first_frame(self);
  }
}

static void korvel_view_dispose(GObject* object) {
  KorvelView* self = KORVEL_VIEW(object);
  // The app's objects go while the widgets they hold still exist.
  delete self->engine;
  // GObject may run dispose more than once; with the pointer cleared, a second delete does
  // nothing.
  self->engine = nullptr;
  G_OBJECT_CLASS(korvel_view_parent_class)->dispose(object);
}

static void korvel_view_class_init(KorvelViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = korvel_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = korvel_view_realize;
  view_signals[kSignalFirstFrame] = g_signal_new("first-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                                 nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void korvel_view_init(KorvelView* self) {
  self->engine = nullptr;
  self->first_frame_sent = FALSE;
  gtk_orientable_set_orientation(GTK_ORIENTABLE(self), GTK_ORIENTATION_VERTICAL);
}

KorvelView* korvel_view_new_for_library(char** entry_arguments, const char* library_path) {
  KorvelView* self = KORVEL_VIEW(g_object_new(KORVEL_TYPE_VIEW, nullptr));
  std::vector<std::string> args;
  for (char** a = entry_arguments; a && *a; ++a) args.emplace_back(*a);
  self->engine = new korvel::embedder::Engine(std::move(args), library_path);
  self->engine->SetViewContainer(GTK_CONTAINER(self));
  // The callback's int is ignored: the window is to appear whatever the entry reports.
  self->engine->SetEntryDoneCallback([self](int) { korvel_view_emit_first_frame(self); });
  return self;
}

KorvelView* korvel_view_new(char** entry_arguments) {
  return korvel_view_new_for_library(entry_arguments,
                                     korvel::embedder::Engine::DefaultLibraryPath().c_str());
}

korvel::embedder::Engine* korvel_view_get_engine(KorvelView* view) {
  g_return_val_if_fail(KORVEL_IS_VIEW(view), nullptr);
  return view->engine;
}
