// The hand-made "a{sv}" around a script call's text must be exactly what GLib itself would
// serialise, at every size where GVariant's framing changes width.
#include <gtest/gtest.h>

#include <string>

#include "webview/script_arguments.hpp"

namespace corvel::webview {
namespace {

TEST(ScriptArguments, MatchesGLibsOwnSerialisation) {
  // Sizes around the limits of 1-, 2- and 4-byte offsets, for the entry and for the array.
  for (std::size_t size : {0u,   1u,     5u,     230u,   240u,   241u,   242u,   243u,   244u,   245u,   250u,
                           255u, 65500u, 65510u, 65511u, 65512u, 65513u, 65514u, 65520u, 65535u, 70000u, 1u << 20}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    if (size > 2) text.replace(1, 2, "\xc3\xa9");  // some UTF-8 beyond ASCII
    std::string buffer = argument_prefix("batch") + text;
    GVariantPtr ours = string_argument(std::move(buffer), "batch");

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(text.c_str()));
    GVariantPtr glibs = sink(g_variant_builder_end(&builder));

    ASSERT_TRUE(g_variant_is_normal_form(ours.get()));
    ASSERT_EQ(g_variant_get_size(ours.get()), g_variant_get_size(glibs.get()));
    EXPECT_EQ(
        std::string_view(static_cast<const char*>(g_variant_get_data(ours.get())), g_variant_get_size(ours.get())),
        std::string_view(static_cast<const char*>(g_variant_get_data(glibs.get())), g_variant_get_size(glibs.get())));
    const char* value = nullptr;
    ASSERT_TRUE(g_variant_lookup(ours.get(), "batch", "&s", &value));
    EXPECT_EQ(value, text);
  }
}

}  // namespace
}  // namespace corvel::webview
