#include <sorrel/theme.hpp>

#include <sorrel/theme_watch.hpp>

#include <cassert>

namespace sorrel {
namespace {

struct GeneratorSlot {
    CssGenerator generator;
    bool running = false;  // the generator is being called: replacing it now is a bug
};

thread_local GeneratorSlot generator_slot;
thread_local ProviderSlot provider_slot;
// Kept alive here: dropping the monitor would end the watch.
thread_local ObjectPtr<GFileMonitor> monitor_slot;

void load_text(GtkCssProvider* provider, const std::string& css) {
#if GTK_CHECK_VERSION(4, 12, 0)
    gtk_css_provider_load_from_string(provider, css.c_str());
#else
    gtk_css_provider_load_from_data(provider, css.c_str(), -1);
#endif
}

}  // namespace

void set_css_generator(CssGenerator generator) {
    assert(!generator_slot.running && "a CSS generator must not install another one");
    generator_slot.generator = std::move(generator);
}

void apply_theme() {
    if (!generator_slot.generator) return;
    generator_slot.running = true;
    const std::optional<std::string> css = generator_slot.generator();
    generator_slot.running = false;
    if (css) load_css_into_display(*css, provider_slot);
}

void ensure_theme_watcher() {
    if (!monitor_slot) monitor_slot = watch_theme_file(apply_theme);
}

void load_css_into_display(std::string_view css, ProviderSlot& slot) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    // GTK reads the text up to its first NUL, as from a C string.
    const std::string text(css);
    if (slot.provider) {
        load_text(slot.provider.get(), text);
        return;
    }
    ObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    load_text(provider.get(), text);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    slot.provider = std::move(provider);
}

GtkCssProvider* theme_provider() { return provider_slot.provider.get(); }

GFileMonitor* theme_monitor() { return monitor_slot.get(); }

}  // namespace sorrel
