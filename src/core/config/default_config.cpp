// The built-in configuration template: the defaults of every setting and the
// documentation users read in their config.toml. Loading and saving it must
// give it back unchanged (apart from templates.keys, which a save lays out one
// format per line), so its floats are written in their shortest form, its
// strings as basic strings and its values aligned as the writer keeps them.

#include "core/config/config.hpp"

namespace zolt::core::config {

namespace {
// Holds the built-in configuration as one raw string, which saving parses both as a layout model
// and as the base for repairing a config that does not parse. Section and key order here decide
// where a save puts items the user's file lacks, and a table under its own header here, such as
// [templates.copy], is added with a header, while an inline one, such as templates.meta.html,
// stays in braces. Keys absent here, such as the commented-out menu_command, sort after the listed
// ones. The TEMPLATE delimiter is needed because values like "hsl({h}, {s}%, {l}%)" contain a
// parenthesis followed by a quote, which would end a plain raw string.
constexpr std::string_view TEMPLATE =
    R"TEMPLATE(# =============================================================================
#       TINTAVO SCREEN COLOR PICKER (zolt) - CONFIGURATION MANIFESTO
# =============================================================================
#   Every pixel on your screen has a name. This file decides how it is spoken.
#   Aim, click, paste, redo: the rest is taste.
# =============================================================================

# -----------------------------------------------------------------------------
# PICK SWITCHES
# -----------------------------------------------------------------------------
# These switches keep the usual behaviour of a color picker: a click samples the
# color under the aim and copies it. A separate file given with --config PATH
# can turn them off, so that the overlay becomes a read-only magnifier.
#   enabled       - false makes clicks, Enter and Space sample nothing
#                   (Esc still closes the overlay)
#   clipboard     - false keeps the picked colors of the daemon off the clipboard
#   write_history - false keeps the picked colors out of the color history
[pick]
enabled       = true
clipboard     = true
write_history = true

# -----------------------------------------------------------------------------
# MAGNIFIER
# -----------------------------------------------------------------------------
# The magnifier is the central element: a floating, zoomed pixel grid that
# follows the pointer. `aperture` is its field of view in source pixels and
# `size` its size on screen in physical pixels. Both must be odd so that the
# crosshair sits on the center of a pixel; the program enforces this at run
# time (14 becomes 15).
[magnifier]
aperture       = 15     # source pixels across the grid (zoom = size / aperture)
aim_size       = 1      # averaging field: 1 = one pixel, 3 = 3x3 box (odd, <= aperture)
size           = 141    # magnifier size on screen, in pixels
offset_x       = 100    # horizontal distance from the pointer, in pixels
offset_y       = 0      # vertical distance from the pointer, in pixels
jump_threshold = 10     # Ctrl+Arrow color sensitivity: higher skips more of a gradient
show_aim       = true   # draw the aim crosshair (false gives a plain magnifier)

# -----------------------------------------------------------------------------
# COLORS
# -----------------------------------------------------------------------------
# The interface colors, in hexadecimal "#RRGGBB". They give the overlay its look.
# Write all six digits: "#FFF" reads as "#000FFF", not as white.
[colors]
frame      = "#3D367E"   # outer frame border of the magnifier
aim        = "#FF3B3B"   # crosshair over the center pixel
grid       = "#000000"   # grid lines between zoomed pixels (visible at high zoom)
foreground = "#8DFF9A"   # color code text
background = "#070021"   # tint of the frosted glass behind the code text

# -----------------------------------------------------------------------------
# HUD
# -----------------------------------------------------------------------------
# The HUD is the translucent help panel that slides in from the right edge. It
# shows the key bindings, the current format and the capture back-end.
# The glitch effects are purely cosmetic.
[hud]
show                = true
opacity             = 0.7   # panel glass: 0.0 shows only the blurred background, 1.0 is opaque
heavy_glitch_chance = 12    # chance in percent (0-100) of a full-line displacement glitch
light_glitch_chance = 35    # chance in percent of a subtle character jitter
chromatic_chance    = 80    # chance in percent of a red/green/blue channel split
scanlines_intensity = 0.1   # strength of the scan-line overlay (0.0 - 1.0)

# -----------------------------------------------------------------------------
# FONT
# -----------------------------------------------------------------------------
# The font of the color code in the magnifier's text box. A monospaced family is
# recommended so that the digits align evenly; when the family is not installed
# the lookup falls back to another monospaced font. Leading zeros can be dimmed
# to reduce visual noise.
[font]
family        = "JetBrainsMono Nerd Font"
size          = 48.0   # base size of the code text, in pixels
dim_zeros     = 0.2    # opacity of dimmed leading zeros: 0.0 invisible, 1.0 full
padding_left  = "  "   # decorative text before each line of the code text
padding_right = "  "   # decorative text after each line of the code text

# -----------------------------------------------------------------------------
# PHYSICS
# -----------------------------------------------------------------------------
# Springs drive all magnifier animations: position, size and text width. The
# integration (implicit Euler) stays stable even after long pauses between
# frames. The glass opacity sets the frosted background behind the code text.
# Raise the stiffness for a snappier magnifier, the damping for a calmer one.
[physics]
blur_radius   = 14            # box blur radius of the frosted glass
glass_opacity = 0.55          # 0.0 fully transparent, 1.0 a solid background color
stiffness     = 300.0         # spring stiffness (higher responds faster)
damping       = 25.0          # spring damping (higher overshoots less)
pop_effect    = 2.0           # opening speed: 0.0 instant, 1.0 standard, above snappier
blink_effect  = "fireflies"   # finished pick: "converge", "fireflies" or "none"

# -----------------------------------------------------------------------------
# TEMPLATES
# -----------------------------------------------------------------------------
# A format turns a picked color into text. Each format has a key (html, hex...),
# a clipboard template in [templates.copy], an optional display template in
# [templates.show] for the magnifier, and an optional label and precision in
# [templates.meta].
#   selected        - the format used for copying and for the magnifier's text
#   float_precision - decimal places of {rf} {gf} {bf} (unless a format sets one)
#   deck_separator  - joins the colors of a serial pick on the clipboard;
#                     {nl} stands for a line feed
[templates]
selected        = "html"
float_precision = 20
deck_separator  = "{nl}"

# The formats offered by the tray menu, the launcher menu and the digit keys
# 1..9, 0 of the overlay, in this order. A format defined below but not listed
# here stays usable by name; a listed key without a template is skipped.
keys = ["html", "hex", "rgb", "float", "hsl", "hsv", "cmyk", "oklch", "oklab", "long"]

# Clipboard templates: what a pick puts on the clipboard or prints.
# Tokens (a brace pair naming no token stays as written):
#   {R} {G} {B}          channel as two upper-case hex digits (r g b: lower-case)
#   {rd} {gd} {bd}       channel in decimal 0-255           (+ _pad: zero padded)
#   {rf} {gf} {bf}       channel as a fraction 0.0-1.0
#   {h} {s} {l} {v}      HSL / HSV hue, saturation, lightness, value (+ _pad)
#   {sv}                 HSV saturation next to HSL values
#   {c} {m} {y} {k}      CMYK percentages                    (+ _pad)
#   {long}               packed integer, red in the low byte (+ _pad)
#   {ol} {olp} {oa} {ob} OKLab L, L in percent, a, b         (+ _pad)
#   {oc} {oh} {ohn}      OKLCH chroma, hue, hue or "none" for grays (+ _pad)
# The _pad tokens fill their values to a fixed width (leading zeros, blanks, a
# plus sign) so that the digits stay in place while the aim moves; the magnifier
# draws the fill dimmed (see font.dim_zeros). They suit display templates best:
# the fill marks travel with the text wherever it goes, the clipboard included.
# Example of a new format (add its key to `keys` to see it in the menus):
#   css = "rgb({rd} {gd} {bd})"
[templates.copy]
html   = "#{R}{G}{B}"
hex    = "0x{R}{G}{B}"
rgb    = "{rd}, {gd}, {bd}"
float  = "{rf}, {gf}, {bf}"
hsl    = "hsl({h}, {s}%, {l}%)"
hsv    = "hsv({h}, {s}%, {v}%)"
cmyk   = "cmyk({c}%, {m}%, {y}%, {k}%)"
oklch  = "oklch({olp}% {oc} {ohn})"
oklab  = "oklab({olp}% {oa} {ob})"
delphi = "$00{B}{G}{R}"
vb     = "&H00{B}{G}{R}&"
long   = "{long}"

# Display templates: shown in the magnifier only, never copied. {nl} breaks the
# line. A format without a display template shows its clipboard template.
[templates.show]
line_spacing = 1.5
html  = "#{R}{G}{B}"
hex   = "0x{R}{G}{B}"
rgb   = "{rd}, {gd}, {bd}"
float = "{rf}{nl}{gf}{nl}{bf}"
hsl   = "{h}, {s}%, {l}%"
hsv   = "{h}, {s}%, {v}%"
cmyk  = "{c}%, {m}%, {y}%, {k}%"
oklch = "{olp}% {oc} {ohn}"
oklab = "{olp}% {oa} {ob}"

# Optional extras per format: `label` is the name shown in the menus and the
# help panel (default: the key with a capital first letter), `precision` the
# decimal places of the format's fractional tokens. For example:
#   float = { label = "RGB Float", precision = 3 }
#   css   = { label = "CSS Color" }
[templates.meta]
html   = { label = "HTML" }
hex    = { label = "Hex" }
rgb    = { label = "RGB" }
float  = { label = "RGB Float" }
hsl    = { label = "HSL" }
hsv    = { label = "HSV" }
cmyk   = { label = "CMYK" }
oklch  = { label = "OKLCH" }
oklab  = { label = "OKLab" }
delphi = { label = "Delphi" }
vb     = { label = "VB Hex" }
long   = { label = "Long" }

# -----------------------------------------------------------------------------
# HISTORY
# -----------------------------------------------------------------------------
# Picked colors are kept, newest first, in their own file:
#   $XDG_STATE_HOME/zolt/history.toml (usually ~/.local/state/zolt/history.toml)
#   size          - the most colors the history keeps
#   show          - how many of the newest colors the tray and launcher menus
#                   show (and --history prints without -n)
#   reverse_order - true reverses the order of the shown colors in the menus
# A color picked again moves to the front instead of being listed twice. When
# the history file is missing or cannot be read, an older `colors` list in this
# section (from earlier versions) is used instead; the next save removes it.
[history]
size          = 100
show          = 10
reverse_order = true

# -----------------------------------------------------------------------------
# SYSTEM
# -----------------------------------------------------------------------------
[system]
# Tray icon style: "color" (full color), "mono" (themed symbolic icon, tinted by
# the tray host), "mono-white", "mono-black", or "none" (no tray item at all).
tray_icon = "color"

# Pointer over the overlay: "crosshair", "default" (the system arrow) or "none".
cursor = "crosshair"

# Seconds without input after which the overlay cancels itself (0 = never).
auto_cancel = 60

# Launcher menu (SIGUSR2): the program and its arguments as a list, the program
# first. It gets one entry per line on standard input and answers the chosen
# one. When unset, the first of rofi, wofi and fuzzel found is used. Examples:
#   menu_command = ["dmenu", "-p", "ZOLT"]
# menu_command = ["rofi", "-dmenu", "-p", "ZOLT"]

# Windows only: show a welcome balloon tip when the tray icon first appears.
welcome_balloon = true

# Global hot key under X11: modifiers and one key joined by "+".
hotkey = "Alt+Shift+X"

# How often the daemon wakes when idle to poll the hot key, in milliseconds.
poll_interval_ms = 50

# -----------------------------------------------------------------------------
# WAYLAND DESKTOPS
# -----------------------------------------------------------------------------
# Wayland gives no global hot keys to ordinary programs. Bind desktop shortcuts
# that send a signal to the daemon instead: SIGUSR1 picks a color, SIGUSR2 opens
# the launcher menu.
#   killall -SIGUSR1 zolt
#   pkill -SIGUSR1 -x zolt
#   pkill -SIGUSR2 -x zolt
# Hyprland (hyprland.conf):
#   bind = SUPER SHIFT, C, exec, pkill -SIGUSR1 -x zolt
# GNOME, KDE Plasma and others: add a custom shortcut in the keyboard settings
# whose command is one of the lines above.
# Keep -x (exact process name): without it pkill also matches the companion
# process of a packaged single-file installation.
)TEMPLATE";
}  // namespace

// Returns a view of the constant, not a copy; the literal has static storage, so the view stays
// valid for the whole run and callers need not free or keep anything. The text must remain
// parseable TOML, since its callers in the save code parse it themselves: template_tree() does so
// once and caches the tree, while Config::save() parses it anew for each repair. If parsing
// failed, template_tree() would fall back to a default Value, every key would rank 0, and the
// stable sort would leave keys in the order to_toml() set them; a repair would start from an empty
// document without these comments.
std::string_view default_config_toml() { return TEMPLATE; }

}  // namespace zolt::core::config
