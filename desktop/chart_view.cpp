/*
 * Shows a chart figure inside a Tk frame and lets the mouse and an optional toolbar pan, zoom and
 * save it. The figure is rendered off screen to RGBA pixels, which are copied into a Tk photo
 * image that the canvas displays. Tk events and buttons come back through three Tcl commands
 * registered per view; these pass pixel positions and tool names to the navigator, whose result
 * says whether the chart must be redrawn. A resize changes the figure's size first and then
 * redraws it, either here or through the owner's resize callback.
 */
#include "desktop/chart_view.h"

#include <tk.h>
// Xlib, which tk.h brings in, defines these as macros.
#undef Status
#undef None

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace orvane::desktop {

namespace {

// Tcl command and image names are global to the interpreter, so each view takes its own number:
// the first gets the prefix "orvane_chart1" and the image "orvane_chart1_image".
std::atomic<unsigned> next_view_number{1};

// Text that does not start with a number gives 0 rather than an error.
double to_double(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

ChartView::ChartView(TclInterp& tcl, std::string frame, ChartViewOptions options)
    : tcl_(tcl), frame_(std::move(frame)), toolbar_(options.toolbar) {
    const unsigned number = next_view_number++;
    command_prefix_ = "orvane_chart" + std::to_string(number);
    image_ = command_prefix_ + "_image";
    canvas_ = child_path(frame_, "canvas");
    // The figure is sized in inches, so pixels are divided by the dpi: 800 px at 100 dpi makes 8
    // inches.
    figure_ = std::make_unique<chart::Figure>(options.initial_width_px / options.dpi,
                                              options.initial_height_px / options.dpi, options.dpi);
    navigator_ = std::make_unique<chart::Navigator>(*figure_);

    tcl_.call({"ttk::frame", frame_});
    tcl_.call({"image", "create", "photo", image_});

    const std::string configure_cmd = command_prefix_ + "_configure";
    const std::string mouse_cmd = command_prefix_ + "_mouse";
    const std::string tool_cmd = command_prefix_ + "_tool";
    tcl_.create_command(configure_cmd, [this](const TclInterp::Words& w) {
        if (w.size() == 2)
            handle_configure(std::atoi(w[0].c_str()), std::atoi(w[1].c_str()));
        return std::string();
    });
    tcl_.create_command(mouse_cmd, [this](const TclInterp::Words& w) {
        if (w.size() == 3)
            handle_mouse(w[0], to_double(w[1]), to_double(w[2]));
        return std::string();
    });
    // Home, back and forward report whether the view changed and needs a redraw; pan and zoom only
    // switch the mouse mode, and an unknown tool name changes nothing.
    tcl_.create_command(tool_cmd, [this](const TclInterp::Words& w) {
        if (w.size() != 1)
            return std::string();
        const std::string& tool = w[0];
        bool redraw = false;
        if (tool == "home")
            redraw = navigator_->home();
        else if (tool == "back")
            redraw = navigator_->back();
        else if (tool == "forward")
            redraw = navigator_->forward();
        else if (tool == "pan")
            navigator_->toggle_pan();
        else if (tool == "zoom")
            navigator_->toggle_zoom();
        else if (tool == "save")
            save_dialog();
        // The navigator has one mode at a time, so both buttons are set from it after every tool:
        // choosing zoom while pan is on must also release the pan button. Without a toolbar these
        // widgets do not exist.
        if (toolbar_) {
            const bool pan = navigator_->mode() == chart::Navigator::Mode::pan;
            const bool zoom = navigator_->mode() == chart::Navigator::Mode::zoom;
            tcl_.call({button("pan"), "state", pan ? "pressed" : "!pressed"});
            tcl_.call({button("zoom"), "state", zoom ? "pressed" : "!pressed"});
        }
        if (redraw)
            navigated();
        return std::string();
    });
    commands_ = {configure_cmd, mouse_cmd, tool_cmd};

    if (toolbar_) {
        const std::string bar = child_path(frame_, "toolbar");
        tcl_.call({"ttk::frame", bar});
        static const std::pair<const char*, const char*> tools[] = {
            {"home", "Home"}, {"back", "Back"}, {"forward", "Forward"},
            {"pan", "Pan"},   {"zoom", "Zoom"}, {"save", "Save"}};
        for (const auto& [name, text] : tools) {
            tcl_.call({"ttk::button", button(name), "-text", text, "-style", "Toolbutton",
                       "-command", tool_cmd + " " + name});
            tcl_.call({"pack", button(name), "-side", "left", "-padx", "1"});
        }
        tcl_.call({"pack", bar, "-side", "top", "-fill", "x"});
    }

    tcl_.call({"canvas", canvas_, "-highlightthickness", "0", "-borderwidth", "0", "-width",
               std::to_string(options.initial_width_px), "-height",
               std::to_string(options.initial_height_px), "-background", "white"});
    // Anchored at the canvas origin, with border and highlight ring set to 0, so the event's %x %y
    // are also pixel positions in the figure.
    tcl_.call({canvas_, "create", "image", "0", "0", "-anchor", "nw", "-image", image_, "-tags",
               "chart"});
    tcl_.call({canvas_, "create", "rectangle", "0", "0", "0", "0", "-outline", "black", "-dash",
               "4 4", "-state", "hidden", "-tags", "band"});
    tcl_.call({"pack", canvas_, "-side", "top", "-fill", "both", "-expand", "1"});
    tcl_.call({"bind", canvas_, "<Configure>", configure_cmd + " %w %h"});
    tcl_.call({"bind", canvas_, "<ButtonPress-1>", mouse_cmd + " press %x %y"});
    tcl_.call({"bind", canvas_, "<B1-Motion>", mouse_cmd + " drag %x %y"});
    tcl_.call({"bind", canvas_, "<ButtonRelease-1>", mouse_cmd + " release %x %y"});
}

// The commands capture `this`, so they are deleted first and Tcl can no longer call into the dying
// view. The frame may already be gone with its parent window, hence the check. The photo image is
// no widget and outlives the frame, so it needs its own delete.
ChartView::~ChartView() {
    for (const auto& cmd : commands_)
        tcl_.call({"rename", cmd, ""});
    if (tcl_.widget_exists(frame_))
        tcl_.call({"destroy", frame_});
    tcl_.call({"image", "delete", image_});
}

std::string ChartView::button(const std::string& name) const {
    return child_path(child_path(frame_, "toolbar"), name);
}

void ChartView::draw() {
    figure_->render();
    figure_->to_straight_rgba(block_);
    Tk_PhotoHandle photo = Tk_FindPhoto(tcl_.raw(), image_.c_str());
    if (!photo)
        return;
    Tk_PhotoImageBlock block{};
    block.pixelPtr = block_.data();
    block.width = figure_->width_px();
    block.height = figure_->height_px();
    block.pixelSize = 4;
    // Bytes per row: a chart 800 px wide has a pitch of 3200.
    block.pitch = 4 * block.width;
    block.offset[0] = 0;  // red
    block.offset[1] = 1;  // green
    block.offset[2] = 2;  // blue
    block.offset[3] = 3;  // alpha
    // Putting a block can enlarge a photo but never shrinks it, so without this a smaller figure
    // would keep the old edges.
    Tk_PhotoSetSize(tcl_.raw(), photo, block.width, block.height);
    // The SET rule replaces the old pixels; blending would let the previous frame show through
    // transparent ones.
    Tk_PhotoPutBlock(tcl_.raw(), photo, &block, 0, 0, block.width, block.height,
                     TK_PHOTO_COMPOSITE_SET);
}

void ChartView::handle_configure(int width_px, int height_px) {
    // A canvas not mapped yet reports 1 x 1; keep the initial size then.
    if (width_px < 20 || height_px < 20)
        return;
    // Configure events also come when the size has not changed; those need no new render.
    if (width_px == figure_->width_px() && height_px == figure_->height_px())
        return;
    figure_->set_size_inches(width_px / figure_->dpi(), height_px / figure_->dpi());
    // A resize callback takes over the drawing entirely: it has to call draw() itself, or the
    // photo keeps its old size.
    if (resize_fn_)
        resize_fn_();
    else
        draw();
}

void ChartView::handle_mouse(const std::string& what, double x, double y) {
    bool redraw = false;
    if (what == "press")
        redraw = navigator_->press(x, y);
    else if (what == "drag")
        redraw = navigator_->drag(x, y);
    else if (what == "release")
        redraw = navigator_->release(x, y);
    // Refreshed after every event, whether or not the chart is redrawn, so the band follows a drag
    // without a full render.
    show_rubber_band();
    if (redraw)
        navigated();
}

void ChartView::show_rubber_band() {
    const auto band = navigator_->rubber_band();
    if (!band) {
        tcl_.call({canvas_, "itemconfigure", "band", "-state", "hidden"});
        return;
    }
    tcl_.call({canvas_, "coords", "band", std::to_string(band->x), std::to_string(band->y),
               std::to_string(band->right()), std::to_string(band->bottom())});
    tcl_.call({canvas_, "itemconfigure", "band", "-state", "normal"});
    tcl_.call({canvas_, "raise", "band"});
}

// Runs only for navigation by mouse or toolbar. draw() does not call the callback, so the callback
// may itself draw without looping.
void ChartView::navigated() {
    draw();
    if (navigate_fn_)
        navigate_fn_();
}

void ChartView::save_dialog() {
    auto path = tcl_.call({"tk_getSaveFile", "-parent", frame_, "-defaultextension", ".png",
                           "-filetypes", "{{PNG image} {.png}}", "-title", "Save the figure"});
    // A cancelled dialog returns an empty path, which ends the save without a message, as does a
    // failed call.
    if (!path || path.value().empty())
        return;
    const Status saved = navigator_->save_png(path.value());
    if (!saved)
        tcl_.call({"tk_messageBox", "-parent", frame_, "-icon", "error", "-title", "Save Error",
                   "-message", saved.error});
}

}  // namespace orvane::desktop
