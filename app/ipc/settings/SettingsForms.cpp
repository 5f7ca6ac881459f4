/*
 * Builds the forms of the camera settings and of the application's own settings as trees of roots,
 * sections and elements. A builder makes a root, sets its controller name, fills the sections in
 * display order and returns the root; the camera menu and the application settings page call other
 * builders and add their roots as rows. Values known at build time, from the device record, the
 * saved configuration or the launch switches, go straight in, while the remaining rows start
 * empty, hidden, at a default or with a loading text. Titles are translated and sometimes repeat,
 * so rows are told apart by their string keys.
 */
#include "app/ipc/settings/SettingsForms.h"

#include <QDateTime>
#include <algorithm>
#include <tuple>
#include <utility>

#include "app/ipc/settings/core/SettingsRules.h"
#include "platform/image.h"
#include "platform/ui/view.h"

namespace ipc {

using namespace platform::ui;

namespace {

// Returns the same pointer with its concrete type kept, so an element can be made, keyed and added
// in one expression. `key` must not be null, because it is assigned without a check; `label` and
// `section` do check and accept null for an unkeyed row.
template <class T>
std::shared_ptr<T> keyed(std::shared_ptr<T> e, const char *key) {
    e->key = key;
    return e;
}

// `titleKey` is a text key looked up through the Ui, so a page with a fixed title, such as OSD,
// makes its root by hand. A null `className` leaves the controller name at its default.
std::shared_ptr<RootElement> newRoot(Ui &ui, const char *titleKey, const char *className) {
    auto root = std::make_shared<RootElement>(ui.qtext(titleKey));
    root->grouped = true;
    if (className) root->controller_name = className;
    return root;
}

// The section is already part of the root when it is returned, so callers fill it afterwards, and
// the order of these calls is the order of the sections on the page. Calling it for its effect
// alone leaves an empty section.
std::shared_ptr<Section> section(RootElement &root, const QString &title = {}, const char *key = nullptr) {
    auto s = std::make_shared<Section>(title);
    if (key) s->key = key;
    root.add_section(s);
    return s;
}

// The one row helper here that accepts a null key; such a row keeps the element's default key.
std::shared_ptr<LabelElement> label(Ui &ui, const char *titleKey, const QString &value, const char *key) {
    auto e = std::make_shared<LabelElement>(ui.qtext(titleKey), value);
    if (key) e->key = key;
    return e;
}

std::shared_ptr<EntryElement> entry(const QString &title, const QString &text, const QString &placeholder,
                                    bool secure, const char *key) {
    return keyed(std::make_shared<EntryElement>(title, text, placeholder, secure), key);
}

std::shared_ptr<BooleanElement> toggle(Ui &ui, const char *titleKey, bool on, const char *key) {
    return keyed(std::make_shared<BooleanElement>(ui.qtext(titleKey), on), key);
}

std::shared_ptr<ButtonElement> button(Ui &ui, const char *titleKey, const char *key) {
    return keyed(std::make_shared<ButtonElement>(ui.qtext(titleKey)), key);
}

// The apply button alone in the form's last section.
void applySection(Ui &ui, RootElement &root) {
    section(root)->add(button(ui, "mcs_apply", "btn"));
}

// A missing text becomes an empty string, so a row can't tell "not reported" from "reported
// empty". Where that difference matters, test the optional first, as the nickname row of the info
// form does.
QString q(const Text &t) {
    return QString::fromStdString(t.value_or(""));
}

}  // namespace

std::function<QWidget *()> TAVU_LogoHeader(const QImage &image) {
    // The returned function may be copied and may run long after `image` is gone, so the picture
    // lives in a shared constant that the copies of the function hold together.
    auto picture = std::make_shared<const QImage>(image);
    return [picture]() -> QWidget * {
        // The picture area is capped at 120, with 5 above and 5 below. An 80-pixel-high image
        // gives a box of 90 and an image view of 80; a 300-pixel-high one gives 130 and 120.
        const int h = std::min(picture->height(), 120) + 10;
        // A new box without a parent is made at each call, so the caller has to take ownership of
        // it. The image view is created with the box as its parent.
        auto *box = new View(QRect(0, 0, 320, h), nullptr);
        auto *iv = new ImageView(QRect(0, 5, 320, h - 10), box);
        iv->set_image(*picture);
        iv->set_content_mode(ContentMode::center);
        set_autoresizing(iv, flexible_width);
        iv->setObjectName("logo");
        return box;
    };
}

// Appends `n` pairs of spaces, not `n` single ones: with `n` = 3 the caption grows by six
// characters. When the first preferred language is exactly "ar" the count is halved with integer
// division, so 3 becomes 1 and a count of 1 adds nothing. Zero or a negative count returns the
// caption unchanged.
QString TAVU_PadCaption(Ui &ui, const QString &caption, int32_t n) {
    const std::vector<std::string> langs = ui.platform().system().preferred_languages();
    if (!langs.empty() && langs.front() == "ar") n /= 2;
    QString out = caption;
    for (int32_t i = 0; i < n; ++i) out += QStringLiteral("  ");
    return out;
}

// Both lengths are measured before either caption changes, so at most one of them is padded, and
// equal lengths leave both alone. With lengths 4 and 6, `first` gets a count of 2, that is four
// spaces, or two spaces when Arabic is the first language.
void TAVU_EvenCaptions(Ui &ui, QString &first, QString &second) {
    const int32_t a = gb18030Length(first.toStdString());
    const int32_t b = gb18030Length(second.toStdString());
    if (a > b) second = TAVU_PadCaption(ui, second, a - b);
    if (b > a) first = TAVU_PadCaption(ui, first, b - a);
}

// The index in this list is the selection value of the time zone row, so inserting or reordering
// entries changes what a stored index means. It runs from east to west: index 0 is UTC+14:00,
// index 8 is UTC+08:00 and index 20 is UTC+00:00. The list is built on first use and lives until
// the program ends, so the reference may be kept.
const std::vector<QString> &TAVU_TimeZones() {
    static const std::vector<QString> zones = {
        "UTC+14:00", "UTC+13:00", "UTC+12:00", "UTC+11:00", "UTC+10:30", "UTC+10:00", "UTC+09:30",
        "UTC+09:00", "UTC+08:00", "UTC+07:00", "UTC+06:30", "UTC+05:45", "UTC+05:30", "UTC+05:00",
        "UTC+04:30", "UTC+04:00", "UTC+03:30", "UTC+03:00", "UTC+02:00", "UTC+01:00", "UTC+00:00",
        "UTC-01:00", "UTC-02:00", "UTC-03:00", "UTC-03:30", "UTC-04:00", "UTC-05:00", "UTC-06:00",
        "UTC-07:00", "UTC-08:00", "UTC-09:00", "UTC-09:30", "UTC-10:00", "UTC-11:00", "UTC-12:00"};
    return zones;
}

// An identifier that Qt doesn't know gives an invalid zone, and date-times made with one are
// invalid too, hence the fallback to UTC.
QTimeZone TAVU_PhoneZone(Ui &ui) {
    const QTimeZone zone(QByteArray::fromStdString(ui.platform().system().time_zone()));
    return zone.isValid() ? zone : QTimeZone::utc();
}

// The UTC label is only a carrier for the digits of the clock. UTC has no daylight saving changes,
// so no hour is skipped or repeated and the date and time read back just as they were given.
QDateTime TAVU_WallClock(const QDate &date, const QTime &time) {
    return QDateTime(date, time, Qt::UTC);
}

// Converts the instant to the phone's zone first and then relabels the digits as UTC. At 00:30 UTC
// on a phone at UTC+08:00 the result reads 08:30 UTC, eight hours away from the real instant. Use
// it for display and pickers, not for comparing with true timestamps.
QDateTime TAVU_PhoneNow(Ui &ui) {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(ui.platform().clock().wall().sec, TAVU_PhoneZone(ui));
    return TAVU_WallClock(now.date(), now.time());
}

// ---- the picture switch

TableCell *ImageBooleanElement::make_cell(FormViewController &form) {
    // The base element builds the cell, and the picture then takes the accessory place. The image
    // is chosen from `value` at this moment; later changes reach a living cell through
    // `show_picture`.
    TableCell *c = Element::make_cell(form);
    auto *iv = new ImageView(QRect(0, 0, 30, 30), nullptr);
    iv->set_content_mode(ContentMode::aspect_fit);
    iv->set_image(form.ui().image_named(value ? on_image : off_image));
    c->set_accessory_view(iv);
    return c;
}

// The base class handles the tap first, so the picture is drawn from `value` as it stands
// afterwards. In the other order the picture would show the state from before the tap.
void ImageBooleanElement::selected(FormViewController &form) {
    BooleanElement::selected(form);
    show_picture(form);
}

// Does nothing while the element has no cell, which loses nothing, since `make_cell` reads `value`
// when a cell is made. The cast also leaves an accessory of another kind untouched.
void ImageBooleanElement::show_picture(FormViewController &form) {
    if (!cell()) return;
    if (auto *iv = dynamic_cast<ImageView *>(cell()->accessory_view()))
        iv->set_image(form.ui().image_named(value ? on_image : off_image));
}

// ---- the builders

FormRoot TAVU_BuildInfoRoot(Ui &ui, const MDevice &dev) {
    // The logo section is added whether or not a logo is found, so the sections keep their
    // positions. It gets its key and header only when all three steps succeed: the device names a
    // logo, the defaults hold bytes under that name, and the bytes decode as an image.
    auto root = newRoot(ui, "mcs_about", "IPCInfoViewController");
    section(*root);
    auto logo = section(*root);
    if (dev.logo && !dev.logo->empty()) {
        // `dev.logo` is the name under which the image bytes are stored in the defaults, not the
        // image itself.
        if (auto bytes = ui.platform().defaults().get_bytes(*dev.logo)) {
            platform::ImagePtr img = platform::decode_image(bytes->data(), bytes->size());
            if (img) {
                logo->key = "img";
                logo->header_view = TAVU_LogoHeader(to_qimage(*img));
            }
        }
    }
    auto info = section(*root);
    info->add(label(ui, "mcs_model", q(dev.model), "model"));
    info->add(label(ui, "mcs_software_version", q(dev.firmwareVersion), "version"));
    info->add(label(ui, "mcs_device_id", q(dev.serialNumber), nullptr));
    // The serial number stands in only when no nickname is set at all; a nickname that is set but
    // empty shows as an empty value.
    info->add(label(ui, "mcs_nickname", dev.nick ? q(dev.nick) : q(dev.serialNumber), "nick"));
    // Built hidden and without text, so the row stays out of sight until something fills it and
    // clears `hidden`.
    auto sensor = label(ui, "mcs_sensor_status", QString(), "sensor");
    sensor->hidden = true;
    info->add(sensor);
    info->add(label(ui, "mcs_manufacturer", q(dev.mfc), "mfc"));
    return root;
}

FormRoot TAVU_BuildNicknameRoot(Ui &ui, const MDevice &dev) {
    auto root = newRoot(ui, "mcs_nickname", "IPCNicknameViewController");
    section(*root)->add(entry(ui.qtext("mcs_nickname"), q(dev.nick), QString(), false, "nick"));
    applySection(ui, *root);
    return root;
}

// Serves two pages that differ by controller name: the camera menu's password page and the one in
// the application settings. The text that titles an entry is also its placeholder.
FormRoot TAVU_BuildPasswordRoot(Ui &ui, const std::string &className) {
    auto root = newRoot(ui, "mcs_admin_password", className.c_str());
    auto s = section(*root);
    for (auto [k, key] : {std::pair{"mcs_old_password", "cur"}, std::pair{"mcs_new_password", "new"},
                          std::pair{"mcs_confirm_password", "new2"}})
        s->add(entry(ui.qtext(k), QString(), ui.qtext(k), false, key));
    applySection(ui, *root);
    return root;
}

// Shared in the same way as the admin password form. The administrator's password has a section of
// its own, and the new guest password with its confirmation follows in the next.
FormRoot TAVU_BuildGuestPasswordRoot(Ui &ui, const std::string &className) {
    auto root = newRoot(ui, "mcs_guest_password", className.c_str());
    section(*root)->add(
        entry(ui.qtext("mcs_admin_password"), QString(), ui.qtext("mcs_input_password"), true, "pwd"));
    auto s = section(*root);
    s->add(
        entry(ui.qtext("mcs_guest_password"), QString(), ui.qtext("mcs_guest_password"), true, "guestPwd"));
    s->add(entry(ui.qtext("mcs_confirm_password"), QString(), ui.qtext("mcs_confirm_password"), true,
                 "confirmPwd"));
    applySection(ui, *root);
    return root;
}

// No stream details are known at build time: the stream selector has no segments yet and the rows
// carry the loading text. The title "Encode" appears under both video and audio, so only the keys
// "leixing" and "bianma" separate the two rows.
FormRoot TAVU_BuildStreamRoot(Ui &ui) {
    auto root = newRoot(ui, "mcs_media_stream", "IPCStreamViewController");
    root->key = "root";
    section(*root, ui.qtext("mcs_media_stream"))
        ->add(keyed(std::make_shared<SegmentedElement>(std::vector<QString>{}, 1, QString()), "maliu"));
    const QString loading = ui.qtext("Loading...");
    auto video = section(*root, ui.qtext("Video"));
    for (auto [t, key] : {std::pair{"Encode", "leixing"}, std::pair{"Resolution", "fenbanlv"},
                          std::pair{"Frame rate(FPS)", "zhenlv"}, std::pair{"Maximum bitrate", "max"},
                          std::pair{"Minimum bitrate", "min"}, std::pair{"I-Frame interval", "I"}})
        video->add(label(ui, t, loading, key));
    auto audio = section(*root, ui.qtext("Audio"));
    audio->add(label(ui, "Encode", loading, "bianma"));
    audio->add(label(ui, "Sampling rate(kHz)", loading, "caiyang"));
    return root;
}

FormRoot TAVU_BuildNetworkRoot(Ui &ui) {
    auto root = newRoot(ui, "mcs_network", "IPCNetworkViewController");
    root->key = "root";
    const QString loading = ui.qtext("mcs_loading");
    auto net = keyed(std::make_shared<SegmentedElement>(
                         std::vector<QString>{ui.qtext("mcs_ethernet"), ui.qtext("mcs_wifi")}, 1, QString()),
                     "net");
    // The Ethernet and Wi-Fi selector starts disabled, so it can't be switched while the rest of
    // the form still shows loading texts.
    net->enabled = false;
    section(*root)->add(net);
    auto state = section(*root);
    state->add(toggle(ui, "mcs_enabled", true, "state1"));
    state->add(label(ui, "mcs_mac_address", loading, "state2"));
    state->add(label(ui, "mcs_network_status", loading, "state3"));
    // The section is itself the radio choice, so it is made and added directly instead of through
    // `section`, which makes plain sections.
    auto mode = std::make_shared<RadioSection>(
        std::vector<QString>{ui.qtext("mcs_client"), ui.qtext("mcs_ap")}, 0, ui.qtext("mcs_wifi_mode"));
    mode->key = "model_sec";
    mode->hidden = true;
    root->add_section(mode);
    // Starts hidden with an empty network list. The password entry inside has a `hidden` flag of
    // its own, so showing the section doesn't reveal it. The keys don't follow the display order:
    // the list is "selnet0", the password "selnet2" and the refresh button "selnet1".
    auto wifi = section(*root, ui.qtext("mcs_select_network"), "selnet_sec");
    wifi->hidden = true;
    wifi->add(keyed(std::make_shared<RadioElement>(std::vector<QString>{}, 0, QString()), "selnet0"));
    auto key = entry(ui.qtext("mcs_password"), QString(), ui.qtext("mcs_input_password"), true, "selnet2");
    key->hidden = true;
    wifi->add(key);
    wifi->add(button(ui, "mcs_refresh", "selnet1"));
    auto ip = section(*root, QString(), "ip_sec");
    ip->add(toggle(ui, "mcs_dhcp_ip", true, "ip0"));
    // Each address gets two rows with the same title: an entry for typing, keyed with a doubled
    // digit, and a label for reading, keyed with a single one. The gateway is "ip22" as an entry
    // and "ip2" as a label. The DNS section below follows the same pattern.
    for (auto [t, p, key] : {std::tuple{"mcs_ip_address", "mcs_input_ip", "ip11"},
                             std::tuple{"mcs_gateway", "mcs_input_gateway", "ip22"},
                             std::tuple{"mcs_network_mask", "mcs_input_network_mask", "ip33"}})
        ip->add(entry(ui.qtext(t), QString(), ui.qtext(p), false, key));
    for (auto [t, key] : {std::pair{"mcs_ip_address", "ip1"}, std::pair{"mcs_gateway", "ip2"},
                          std::pair{"mcs_network_mask", "ip3"}})
        ip->add(label(ui, t, loading, key));
    auto dns = section(*root, QString(), "dns_sec");
    dns->add(toggle(ui, "mcs_dhcp_dns", true, "dns0"));
    dns->add(entry(QStringLiteral("DNS"), QString(), ui.qtext("mcs_input_dns"), false, "dns11"));
    dns->add(
        entry(ui.qtext("mcs_secondary_dns"), QString(), ui.qtext("mcs_input_secondary_dns"), false, "dns22"));
    // "DNS" is a literal title, not a text key, so the label is made directly instead of through
    // `label`, which would look it up.
    dns->add(keyed(std::make_shared<LabelElement>(QStringLiteral("DNS"), loading), "dns1"));
    dns->add(label(ui, "mcs_secondary_dns", loading, "dns2"));
    auto dhcp = section(*root, ui.qtext("mcs_dhcp_server"), "dhcp_sec");
    dhcp->hidden = true;
    for (auto [t, key] : {std::pair{"mcs_start_address", "dhcp1"}, std::pair{"mcs_end_address", "dhcp2"},
                          std::pair{"mcs_gateway", "dhcp3"}})
        dhcp->add(label(ui, t, loading, key));
    applySection(ui, *root);
    return root;
}

// The text, date and time switches start off, and the row that details each one starts hidden to
// match. Code that turns a switch on from the camera's state has to show its row as well. The
// weekday switch has no such row.
FormRoot TAVU_BuildOSDRoot(Ui &ui) {
    auto root = std::make_shared<RootElement>(QStringLiteral("OSD"));
    root->grouped = true;
    root->controller_name = "IPCOSDViewController";
    auto text = section(*root);
    text->add(toggle(ui, "mcs_display_text", false, "nickbtn"));
    auto nick = entry(ui.qtext("mcs_name"), QString(), QString(), false, "nick");
    nick->hidden = true;
    text->add(nick);
    auto date = section(*root);
    date->add(toggle(ui, "mcs_display_date", false, "datebtn"));
    auto format = keyed(std::make_shared<SegmentedElement>(std::vector<QString>{"YYYY-MM-DD", "MM-DD-YYYY"},
                                                           1, ui.qtext("mcs_date_format")),
                        "date");
    format->hidden = true;
    date->add(format);
    auto time = section(*root);
    time->add(toggle(ui, "mcs_display_time", false, "timebtn"));
    auto hours = keyed(std::make_shared<SegmentedElement>(
                           std::vector<QString>{ui.qtext("mcs_24_hour"), ui.qtext("mcs_12_hour")}, 1,
                           ui.qtext("mcs_date_format")),
                       "time");
    hours->hidden = true;
    time->add(hours);
    section(*root)->add(toggle(ui, "mcs_display_weeks", false, "weekbtm"));
    applySection(ui, *root);
    return root;
}

FormRoot TAVU_BuildSDRoot(Ui &ui) {
    auto root = newRoot(ui, "mcs_sdcord", "IPCSDViewController");
    // The section and the switch inside it carry the same key, so a lookup has to know which of
    // the two kinds it wants.
    section(*root, QString(), "boo_enable")->add(toggle(ui, "mcs_enabled", true, "boo_enable"));
    auto state = section(*root, QString(), "s0");
    state->add(label(ui, "mcs_status", QString(), "sd_status"));
    state->add(label(ui, "mcs_capacity", QString(), "sd_capacity"));
    state->add(label(ui, "mcs_usage", QString(), "sd_usage"));
    auto av = label(ui, "mcs_availablesize", QString(), "sd_av");
    av->hidden = true;
    state->add(av);
    auto ops = section(*root);
    // The four operations start hidden, so none can be pressed before the state of the card is
    // known.
    for (auto [t, key] : {std::pair{"mcs_mount", "mount"}, std::pair{"mcs_format", "format"},
                          std::pair{"mcs_unmount", "unmount"}, std::pair{"mcs_repair", "repair"}}) {
        auto b = button(ui, t, key);
        b->hidden = true;
        ops->add(b);
    }
    applySection(ui, *root);
    return root;
}

FormRoot TAVU_BuildAlarmRoot(Ui &ui) {
    auto root = newRoot(ui, "mcs_alarm_device", "IPCAlarmViewController");
    section(*root)->add(label(ui, "mcs_input", QString(), "input"));
    section(*root)->add(label(ui, "mcs_outinput", QString(), "output"));
    QString day = ui.qtext("mcs_daytime"), night = ui.qtext("mcs_night");
    // The captions are evened before the sliders are made, because the sliders are built from the
    // padded strings.
    TAVU_EvenCaptions(ui, day, night);
    auto levels = section(*root, ui.qtext("mcs_motion_detection_sensitivity"));
    levels->add(keyed(std::make_shared<SliderElement>(day, 0, 0, 100), "sensitivity"));
    levels->add(keyed(std::make_shared<SliderElement>(night, 0, 0, 100), "night_sensitivity"));
    applySection(ui, *root);
    return root;
}

// Takes the whole application rather than just the Ui, because the last section depends on the
// session's agent.
FormRoot TAVU_BuildAlertLinkageRoot(SettingsApp &app) {
    Ui &ui = app.ui();
    auto root = newRoot(ui, "mcs_alarm_action", "IPCAlertLinkageViewController");
    section(*root)->add(
        keyed(std::make_shared<SegmentedElement>(std::vector<QString>{}, 1, QString()), "el_name"));
    auto status = section(*root);
    status->add(toggle(ui, "mcs_enabled", true, "el_status"));
    status->add(label(ui, "mcs_alarm_sources", QString(), "el_sources"));
    section(*root, QString(), "s22")->add(toggle(ui, "mcs_io_output", false, "el_output"));
    section(*root, QString(), "s3")->add(toggle(ui, "mcs_snapshot", false, "el_snap_status"));
    auto record = section(*root, QString(), "s4");
    record->add(toggle(ui, "mcs_record", false, "el_record_status"));
    record->add(entry(ui.qtext("mcs_pre_record_length"), QStringLiteral("0"), QString(), false,
                      "el_record_interval"));
    applySection(ui, *root);
    // The alert button follows the apply button, and only when an agent exists and reports exactly
    // 0; without an agent the form ends at the apply button. The separate alert page has a button
    // with the same text and key.
    if (app.agent() && app.agent()->alertIndependent() == 0)
        section(*root)->add(button(ui, "mcs_alert_on", "alertbtn"));
    return root;
}

FormRoot TAVU_BuildAlertIndependentRoot(Ui &ui) {
    auto root = newRoot(ui, "mcs_alert_onoff", "IPCAlertIndependentViewController");
    section(*root)->add(button(ui, "mcs_alert_on", "alertbtn"));
    return root;
}

FormRoot TAVU_BuildTimeRoot(Ui &ui, const Text &firmwareVersion) {
    auto root = newRoot(ui, "mcs_date_time", "IPCTimeViewController");
    auto s = section(*root);
    // The date and the time are two pickers that both start from a null date-time, so neither
    // shows a moment that could be mistaken for the camera's clock.
    s->add(keyed(std::make_shared<DateElement>(QString(), QDateTime(), DateElement::Mode::date), "date"));
    s->add(keyed(std::make_shared<DateElement>(QString(), QDateTime(), DateElement::Mode::time), "time"));
    s->add(toggle(ui, "mcs_auto_sync_date_time", false, "boo"));
    s->add(entry(ui.qtext("mcs_ntp"), QString(), QString(), false, "server"));
    auto zone = keyed(std::make_shared<RadioElement>(TAVU_TimeZones(), 0, ui.qtext("mcs_time_zone")), "zone");
    // An unknown firmware version hides the zone row just as an old one does. The test for a
    // missing version has to come first, since the version is dereferenced right after it.
    zone->hidden = !firmwareVersion || versionNotGreater(*firmwareVersion, "13.06.01.00.00");
    s->add(zone);
    applySection(ui, *root);
    return root;
}

FormRoot TAVU_BuildScheduledRoot(Ui &ui) {
    // The position in this table is the day number `d` used in the row keys, with Sunday as 0, so
    // the order must not change to suit a locale.
    static const char *const kDays[7] = {"mcs_sunday",   "mcs_monday", "mcs_tuesday", "mcs_wednesday",
                                         "mcs_thursday", "mcs_friday", "mcs_saturday"};
    auto root = newRoot(ui, "mcs_scheduled_recording", "IPCScheduledViewController");
    section(*root)->add(toggle(ui, "mcs_enabled", false, "enable"));
    section(*root, QString(), "sec_alltime")->add(toggle(ui, "mcs_7x24_hours", true, "alltime"));
    // Read once, so the begin and end pickers of the four schedules start from the same moment
    // even if the clock moves on during the loop.
    const QDateTime now = TAVU_PhoneNow(ui);
    for (int n = 0; n < 4; ++n) {
        const std::string nn = std::to_string(n);
        // Titles count from 1 and keys from 0: the second schedule has n = 1, is titled with "2."
        // and uses "sec_time1", "times1", "starttime1" and "endtime1".
        auto s = std::make_shared<Section>(QStringLiteral("%1 %2.").arg(ui.qtext("mcs_schedule")).arg(n + 1));
        s->key = "sec_time" + nn;
        root->add_section(s);
        auto on = std::make_shared<BooleanElement>(ui.qtext("mcs_enabled"), false);
        on->key = "times" + nn;
        s->add(on);
        auto start = std::make_shared<DateElement>(ui.qtext("mcs_begin_time"), now, DateElement::Mode::time);
        start->key = "starttime" + nn;
        s->add(start);
        auto end = std::make_shared<DateElement>(ui.qtext("mcs_end_time"), now, DateElement::Mode::time);
        end->key = "endtime" + nn;
        s->add(end);
        for (int d = 0; d < 7; ++d) {
            auto day =
                std::make_shared<ImageBooleanElement>(ui.qtext(kDays[d]), false, "imgOn.png", "imgOff.png");
            // The key joins the schedule and the day: Wednesday of the second schedule is
            // "weeks13". Both numbers are single digits, so the two can be told apart without a
            // separator; ten or more schedules would break that.
            day->key = "weeks" + nn + std::to_string(d);
            day->hidden = true;
            s->add(day);
        }
        // Added after the seven hidden day rows, so the unfolding row sits below the days when
        // they are shown.
        auto list = std::make_shared<LabelElement>(ui.qtext("mcs_unfolding"), QString());
        list->key = "set_week" + nn;
        s->add(list);
    }
    applySection(ui, *root);
    return root;
}

FormRoot TAVU_BuildSysRoot(SettingsApp &app) {
    Ui &ui = app.ui();
    auto root = newRoot(ui, "mcs_system", "IPCSysViewController");
    auto up = button(ui, "mcs_upgrade_now", "up");
    // The launch switch hides the button only; its section and heading stay in the form.
    up->hidden = app.disable.disableSettingsUpgrate;
    section(*root, ui.qtext("mcs_online_upgrade"), "s1")->add(up);
    auto reset = section(*root);
    reset->add(toggle(ui, "mcs_keep_network_settings", true, "reset_boo"));
    auto restore = button(ui, "mcs_restore_the_factory_settings", "reset");
    // The reset and restart buttons are built disabled, and hiding is a separate matter: a launch
    // switch can hide them, but clearing it does not enable them.
    restore->enabled = false;
    restore->hidden = app.disable.disableSettingsReset;
    reset->add(restore);
    auto reboot = button(ui, "mcs_restore_camera", "restart");
    reboot->enabled = false;
    reboot->hidden = app.disable.disableSettingsReboot;
    section(*root)->add(reboot);
    return root;
}

FormRoot TAVU_BuildOthersRoot(Ui &ui) {
    auto root = newRoot(ui, "mcs_others", "IPCOthersViewController");
    QString speaker = ui.qtext("mcs_speaker"), mic = ui.qtext("mcs_mic");
    TAVU_EvenCaptions(ui, speaker, mic);
    auto audio = section(*root, ui.qtext("mcs_audio"));
    audio->add(keyed(std::make_shared<SliderElement>(speaker, 0, 0, 100.0), "speaker"));
    audio->add(keyed(std::make_shared<SliderElement>(mic, 0, 0, 100.0), "micro"));
    section(*root)->add(toggle(ui, "mcs_equipment_flip", false, "boo"));
    section(*root, ui.qtext("mcs_power_frequency"))
        ->add(keyed(std::make_shared<SegmentedElement>(std::vector<QString>{"50hz", "60hz"}, 1,
                                                       ui.qtext("mcs_power_frequency")),
                    "hz"));
    applySection(ui, *root);
    return root;
}

FormRoot TAVU_BuildDelDeviceRoot(Ui &ui) {
    auto root = newRoot(ui, "mcs_delete_camera", "IPCDelDeviceViewController");
    section(*root);
    section(*root)->add(button(ui, "mcs_delete_camera", "delete"));
    return root;
}

FormRoot TAVU_BuildConfigRoot(SettingsApp &app) {
    Ui &ui = app.ui();
    auto root = newRoot(ui, "mcs_settings", "IPCConfigViewController");
    // `curr_snDev` has to be set before this runs. With no agent, or no device under that serial
    // number, the menu comes back with its title and no sections, so callers must not count on a
    // first section.
    MDevicePtr dev = app.agent() ? app.agent()->devList().getDevice(app.curr_snDev) : nullptr;
    if (!dev) return root;
    ConfigMenuFacts facts;
    facts.hasDevice = true;
    facts.status = dev->status();
    facts.firmware = dev->firmwareVersion;
    facts.disableSettingsPassword = app.disable.disableSettingsPassword;
    facts.disableSettingsNetwork = app.disable.disableSettingsNetwork;
    // The agent is used without a check here because `dev` can only be non-null when the agent
    // exists.
    facts.alertIndependent = app.agent()->alertIndependent();
    const ConfigRowsHidden hidden = configRowsHidden(facts);
    // The order is a contract with the row rules: `hidden` is read by the same index, and
    // `kRowSystem` has to name the system form, at index 13 here. Adding or moving a form means
    // changing those rules with it. Hidden forms are built and added too, so positions in the
    // section stay fixed.
    std::vector<FormRoot> rows = {TAVU_BuildInfoRoot(ui, *dev),
                                  TAVU_BuildNicknameRoot(ui, *dev),
                                  TAVU_BuildPasswordRoot(ui, "IPCPasswordViewController"),
                                  TAVU_BuildGuestPasswordRoot(ui, "IPCGuestPasswordViewController"),
                                  TAVU_BuildStreamRoot(ui),
                                  TAVU_BuildNetworkRoot(ui),
                                  TAVU_BuildOSDRoot(ui),
                                  TAVU_BuildSDRoot(ui),
                                  TAVU_BuildAlarmRoot(ui),
                                  TAVU_BuildAlertLinkageRoot(app),
                                  TAVU_BuildAlertIndependentRoot(ui),
                                  TAVU_BuildTimeRoot(ui, dev->firmwareVersion),
                                  TAVU_BuildScheduledRoot(ui),
                                  TAVU_BuildSysRoot(app),
                                  TAVU_BuildOthersRoot(ui),
                                  TAVU_BuildDelDeviceRoot(ui)};
    rows[kRowSystem]->setNeedBadge(dev->needUpdate);
    auto s = section(*root);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i]->hidden = hidden[i];
        s->add(rows[i]);
    }
    return root;
}

FormRoot TAVU_BuildSettingsRoot(SettingsApp &app) {
    Ui &ui = app.ui();
    // Without the message agent, or when no configuration loads, `conf` is empty and the rows
    // below fall back to defaults: sound and vibration on, tone 0 and the default buffer.
    std::optional<TavuiConf> conf = app.utils() ? app.utils()->utils().TAVU_LoadConf() : std::nullopt;
    auto root = newRoot(ui, "mcs_settings", "IPCSettingsViewController");
    auto notify = section(*root, ui.qtext("mcs_notification_center"));
    // The configuration stores what is disabled while the switch shows what is enabled, so 0 means
    // on. The vibration row is inverted in the same way.
    notify->add(toggle(ui, "mcs_sound", !conf || conf->dis_audio == 0, "audio"));
    notify->add(toggle(ui, "mcs_vibration", !conf || conf->dis_vibrate == 0, "vibrate"));
    std::vector<QString> tones;
    for (int i = 0; i <= 5; ++i) tones.push_back(QString::number(i));
    // The tones are numbered 0 to 5 and the number is also the index; a stored value above 5
    // selects tone 0 instead of an entry past the end.
    const int64_t ring = conf && conf->ring <= 5 ? int64_t(conf->ring) : 0;
    notify->add(keyed(std::make_shared<RadioElement>(tones, ring, ui.qtext("mcs_notify_tone")), "ring"));
    std::vector<QString> buffers = {ui.qtext("mcs_default")};
    for (int s = 5; s <= 30; s += 5) buffers.push_back(QStringLiteral("%1s").arg(s));
    auto video = section(*root, ui.qtext("mcs_video"));
    // Index 0 is the default and each further index adds 5 seconds, so the stored milliseconds
    // divided by 5000 give the index: 15000 gives 3, which is "15s". The division rounds down, so
    // 12000 gives 2, "10s", and anything below 5000 selects the default.
    video->add(keyed(std::make_shared<RadioElement>(buffers, conf ? int64_t(conf->buf / 5000u) : 0,
                                                    ui.qtext("mcs_buffer_time")),
                     "buf"));
    const bool byId = app.isLoginByID();
    auto passwords = section(*root, ui.qtext("mcs_password"));
    auto account = TAVU_BuildPasswordRoot(ui, "IPCSettingsPasswordViewController");
    auto guest = TAVU_BuildGuestPasswordRoot(ui, "IPCSettingsGuestPasswordViewController");
    // A sign-in by camera id leaves both password forms in the list but disabled, rather than
    // hiding them.
    account->enabled = guest->enabled = !byId;
    passwords->add(account);
    passwords->add(guest);
    const std::string version = ui.platform().system().app().version;
    section(*root, ui.qtext("mcs_others"))
        ->add(label(ui, "mcs_software_version", QStringLiteral("v%1").arg(QString::fromStdString(version)),
                    "version"));
    section(*root)->add(button(ui, "mcs_clear_cache", "clear"));
    return root;
}

}  // namespace ipc
