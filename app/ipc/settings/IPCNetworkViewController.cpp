/*
 * Loads a camera's network settings into a form, lets the user edit one interface and sends the
 * result back. sendLoad asks, onSetInfo reads the reply, and setInfoDone keeps it in load_, fills
 * the rows and attaches the actions. From then on the switches mostly hide and show rows, and
 * apply collects the rows together with load_ into one request. After an accepted change btnInfo
 * waits and setSuccess loads everything again. load_ and _wifiList have to match what the rows
 * show, because apply looks up the chosen positions in them.
 */
#include "app/ipc/settings/IPCNetworkViewController.h"

#include <QLabel>
#include <algorithm>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.ipc.settings.IPCNetworkViewController")

namespace ipc {

using namespace platform::ui;

namespace {

QString q(const std::string &s) {
    return QString::fromStdString(s);
}

}  // namespace

IPCNetworkViewController::IPCNetworkViewController(SettingsApp &app, std::shared_ptr<RootElement> root)
    : SettingsPage(app, std::move(root), "IPCNetworkViewController") {}

IPCNetworkViewController::~IPCNetworkViewController() {
    setActive(0);
    listViewController.reset();
}

// The reply readers get these words, and faulty() and wifiNameOf() get them again later, so both
// sides have to work with the same set.
NetworkTexts IPCNetworkViewController::texts() const {
    NetworkTexts t;
    t.wifi = ui().text("mcs_wifi");
    t.ethernet = ui().text("mcs_ethernet");
    t.fault = ui().text("mcs_fault");
    t.connected = ui().text("mcs_connnected");
    t.notSelected = ui().text("mcs_not_select");
    t.quality = ui().text("mcs_quality");
    return t;
}

// The display names, in the order of load_.ifs. That order ties a segment to its interface, so no
// entry may be skipped or sorted here.
std::vector<QString> IPCNetworkViewController::token() const {
    std::vector<QString> out;
    for (const NetInterface &n : load_.ifs) out.push_back(q(n.name));
    return out;
}

void IPCNetworkViewController::sendLoad() {
    request([this](MsgHandler h) { return utils ? utils->ccm_net_get(sn, 0, std::move(h)) : -1; },
            replyTo(&IPCNetworkViewController::onSetInfo));
}

void IPCNetworkViewController::view_did_load() {
    FormViewController::view_did_load();
    if (isAlone) {
        auto item = std::make_shared<BarButtonItem>();
        item->title = ui().qtext("mcs_done");
        std::weak_ptr<ViewController> weak = weak_from_this();
        item->action = [weak] {
            if (auto me = std::dynamic_pointer_cast<IPCNetworkViewController>(weak.lock())) me->onDone();
        };
        navigation_item().left = item;
    }
    // This overlay covers the first load; setInfoDone takes it down once the rows are filled.
    show_loading();
}

void IPCNetworkViewController::view_will_disappear(bool animated) {
    isAlone = false;
    SettingsPage::view_will_disappear(animated);
}

void IPCNetworkViewController::cell_will_appear(TableCell &cell, Element &e, IndexPath at) {
    SettingsPage::cell_will_appear(cell, e, at);
    auto *radio = dynamic_cast<RadioElement *>(&e);
    QLabel *detail = cell.detail_label();
    if (!radio || !detail) return;
    // The layout has to run first, because the text is shortened to the label's width. The tooltip
    // keeps the full text.
    cell.layout_subviews();
    const QString full = radio->selected_text();
    detail->setText(detail->fontMetrics().elidedText(full, Qt::ElideRight, detail->width()));
    detail->setToolTip(full);
}

void IPCNetworkViewController::onDone() {
    if (listViewController) listViewController->RestoreRootView();
}

void IPCNetworkViewController::onSetInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    // Read into a local first: a reply that does not read leaves load_ and the rows as they were.
    NetworkLoad load = readNetworkLoad(msg.get(), texts());
    if (!load.ok) {
        MLOG_T(2, "warn: the network reply of %s does not read. %s:%d\n", sn.c_str(), MLOG_AT);
        loadFailed("btn");
        return;
    }
    setInfoDone(std::move(load));
}

// An element is looked up before a section, so an element wins if both have the key. A key that
// the form lacks is ignored.
void IPCNetworkViewController::setHidden(const char *key, bool hidden) {
    if (Element *e = root().element_by_key(key))
        e->hidden = hidden;
    else if (Section *s = root().section_by_key(key))
        s->hidden = hidden;
}

bool IPCNetworkViewController::accessPoint() const {
    auto *mode = dynamic_cast<RadioSection *>(root().section_by_key("model_sec"));
    // Any choice but the first means access point. A form without the section counts as not being
    // one.
    return mode && mode->selected_index() != 0;
}

// Turns the segment's index, which counts from 1, into a position in load_.ifs. With two
// interfaces 1 gives 0 and 2 gives 1, while 0 is held at 0 and 5 at 1. An empty list gives 0 as
// well, so callers compare the result with the size before they use it.
size_t IPCNetworkViewController::shownAt(int64_t index) const {
    if (load_.ifs.empty()) return 0;
    return size_t(std::clamp<int64_t>(index - 1, 0, int64_t(load_.ifs.size()) - 1));
}

// A "static" interface shows its values in entries, any other mode in labels. The unused set is
// emptied as well as hidden, so that no value of another interface stays in it.
void IPCNetworkViewController::fillIPv4(const NetInterface &n) {
    const bool fixed = n.ipMode == "static";
    if (auto *ip0 = root().find<BooleanElement>("ip0")) ip0->value = !fixed;
    // The three arrays run in step: address with "ip11" and "ip1", gateway with "ip22" and "ip2",
    // mask with "ip33" and "ip3".
    const std::string *values[] = {&n.addr, &n.gw, &n.mask};
    const char *entries[] = {"ip11", "ip22", "ip33"}, *labels[] = {"ip1", "ip2", "ip3"};
    for (int k = 0; k < 3; ++k) {
        if (auto *e = root().find<EntryElement>(entries[k])) {
            e->text = fixed ? q(*values[k]) : QString();
            e->hidden = !fixed;
        }
        if (auto *l = root().find<LabelElement>(labels[k])) {
            l->value = fixed ? QString() : q(*values[k]);
            l->hidden = fixed;
        }
    }
}

// Shows interface i and decides which sections go with it. For an interface that is on, fillIPv4
// writes the loaded values again, so address edits that were not applied are lost when the user
// switches segments.
void IPCNetworkViewController::showInterface(size_t i) {
    if (i >= load_.ifs.size()) return;
    const NetInterface &n = load_.ifs[i];
    if (auto *s = root().find<BooleanElement>("state1")) s->value = n.on();
    if (auto *l = root().find<LabelElement>("state2")) l->value = q(n.mac);
    if (auto *l = root().find<LabelElement>("state3")) l->value = q(n.status);
    const bool wifi = n.token == "ra0";
    const char *const five[] = {"selnet_sec", "model_sec", "ip_sec", "dns_sec", "dhcp_sec"};
    // Shown again first, because a faulty wireless interface viewed before may have hidden them.
    for (const char *k : {"state1", "state2", "btn"}) setHidden(k, false);
    if (!wifi) {
        setHidden("ip_sec", false);
        setHidden("dns_sec", false);
        for (const char *k : {"dhcp_sec", "selnet_sec", "model_sec"}) setHidden(k, true);
        if (n.on()) {
            fillIPv4(n);
        } else {
            setHidden("ip_sec", true);
            setHidden("dns_sec", true);
        }
        return;
    }
    // Tested before on(): a faulty interface loses its switch and the apply button whatever its
    // state, and only the status row "state3" is left untouched.
    if (n.faulty(texts())) {
        for (const char *k : {"state1", "state2", "btn"}) setHidden(k, true);
        for (const char *k : five) setHidden(k, true);
    } else if (n.on()) {
        fillIPv4(n);
        for (const char *k : {"selnet_sec", "model_sec", "ip_sec", "dns_sec"}) setHidden(k, false);
        setHidden("dhcp_sec", true);
        // Has to follow the lines above, which set up the client layout; an access point then
        // swaps those sections for its DHCP range.
        if (accessPoint()) {
            for (const char *k : {"ip_sec", "dns_sec", "selnet_sec"}) setHidden(k, true);
            setHidden("dhcp_sec", false);
        }
    } else {
        // The switch and the button stay visible, so the interface can be turned on again.
        for (const char *k : five) setHidden(k, true);
    }
}

void IPCNetworkViewController::setWifiList(const WifiList &list) {
    // Kept in the same order as the radio's items, because apply uses the radio's index to look up
    // the network here.
    _wifiList = list.items;
    auto *radio = root().find<RadioElement>("selnet0");
    if (!radio) return;
    std::vector<QString> items;
    for (const std::string &s : list.items) items.push_back(q(s));
    radio->img_name = QStringLiteral("green.png");
    radio->item_name = q(list.current);
    radio->set_items(std::move(items));
    // A new list drops the earlier choice: until the user picks again, apply takes the first item.
    radio->selected_index = 0;
    radio->set_caption(ui().qtext("mcs_wifi_list"));
}

// Needs a load with at least one interface, since load_.ifs[shown] is read without a check.
// onSetInfo passes on only loads that read as ok.
void IPCNetworkViewController::setInfoDone(NetworkLoad load) {
    load_ = std::move(load);
    const size_t shown = load_.shown();
    if (auto *net = root().find<SegmentedElement>("net")) {
        net->items = token();
        // The segment counts from 1: when the first interface is shown, shown is 0 and the index
        // becomes 1.
        net->selected_index = int64_t(shown) + 1;
    }
    // Has to be set before showInterface below, which asks accessPoint() and so reads this
    // section.
    if (auto *mode = dynamic_cast<RadioSection *>(root().section_by_key("model_sec")))
        mode->set_selected_index(load_.wifiModeIndex());
    const NetInterface &n = load_.ifs[shown];
    fillIPv4(n);
    // The servers follow the same scheme as the addresses, but belong to the whole load and not to
    // one interface.
    const bool dnsFixed = load_.dnsMode == "static";
    if (auto *dns0 = root().find<BooleanElement>("dns0")) dns0->value = !dnsFixed;
    const std::string *servers[] = {&load_.dns1, &load_.dns2};
    const char *entries[] = {"dns11", "dns22"}, *labels[] = {"dns1", "dns2"};
    for (int k = 0; k < 2; ++k) {
        if (auto *e = root().find<EntryElement>(entries[k])) {
            e->text = dnsFixed ? q(*servers[k]) : QString();
            e->hidden = !dnsFixed;
        }
        if (auto *l = root().find<LabelElement>(labels[k])) {
            l->value = dnsFixed ? QString() : q(*servers[k]);
            l->hidden = dnsFixed;
        }
    }
    const std::string *dhcp[] = {&load_.dhcpStart, &load_.dhcpEnd, &load_.dhcpGw};
    const char *dhcpKeys[] = {"dhcp1", "dhcp2", "dhcp3"};
    for (int k = 0; k < 3; ++k)
        if (auto *l = root().find<LabelElement>(dhcpKeys[k])) l->value = q(*dhcp[k]);
    // The key starts out hidden and masked; it appears when the user picks a network in "selnet0".
    if (auto *key = root().find<EntryElement>("selnet2")) {
        key->text = q(load_.wifiList.key);
        key->secure = true;
        key->hidden = true;
    }
    setHidden("selnet1", false);
    setWifiList(load_.wifiList);
    showInterface(shown);
    attachActions();
    // The segment and the button are enabled only now, when load_ holds something to choose from
    // and to send.
    if (auto *net = root().find<SegmentedElement>("net")) net->enabled = true;
    if (Element *btn = root().element_by_key("btn")) btn->enabled = true;
    hide_loading();
    reload();
}

// Runs after each good load. The handlers are assigned, not added, so a later load replaces them
// and a tap still acts once.
void IPCNetworkViewController::attachActions() {
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The form's elements hold these handlers and the page holds the form, so a strong pointer
    // here would keep the page alive in a circle.
    auto me = [weak] { return std::dynamic_pointer_cast<IPCNetworkViewController>(weak.lock()); };
    if (auto *net = root().find<SegmentedElement>("net"))
        net->on_changed = [me](SegmentedElement &e) {
            if (auto p = me()) {
                p->showInterface(p->shownAt(e.selected_index));
                p->reload();
            }
        };
    if (auto *state = root().find<BooleanElement>("state1"))
        state->on_changed = [me](BooleanElement &e) {
            auto p = me();
            if (!p) return;
            p->setHidden("ip_sec", !e.value);
            p->setHidden("dns_sec", !e.value);
            auto *net = p->root().find<SegmentedElement>("net");
            // Without the segment the index falls back to 1, the first interface.
            const size_t i = p->shownAt(net ? net->selected_index : 1);
            if (i < p->load_.ifs.size() && p->load_.ifs[i].token == "ra0") {
                p->setHidden("selnet_sec", !e.value);
                p->setHidden("model_sec", !e.value);
                // An access point never shows the address, DNS and network sections, so they are
                // hidden again after the lines above may have shown them. Only its DHCP range
                // follows the switch.
                if (p->accessPoint()) {
                    p->setHidden("dhcp_sec", !e.value);
                    for (const char *k : {"ip_sec", "dns_sec", "selnet_sec"}) p->setHidden(k, true);
                }
            }
            p->reload();
        };
    // A DHCP switch: on shows the labels of what the camera obtained, off the entries.
    auto group = [me](std::vector<const char *> labels, std::vector<const char *> entries) {
        // Serves both switches: turning "ip0" on shows "ip1" to "ip3" and hides "ip11" to "ip33",
        // and turning it off does the reverse. Text typed into the entries is kept while they are
        // hidden.
        return [me, labels, entries](BooleanElement &e) {
            auto p = me();
            if (!p) return;
            for (const char *k : labels) p->setHidden(k, !e.value);
            for (const char *k : entries) p->setHidden(k, e.value);
            p->reload();
        };
    };
    if (auto *ip0 = root().find<BooleanElement>("ip0"))
        ip0->on_changed = group({"ip1", "ip2", "ip3"}, {"ip11", "ip22", "ip33"});
    if (auto *dns0 = root().find<BooleanElement>("dns0"))
        dns0->on_changed = group({"dns1", "dns2"}, {"dns11", "dns22"});
    if (auto *mode = dynamic_cast<RadioSection *>(root().section_by_key("model_sec")))
        mode->on_changed = [me](RadioSection &s) {
            auto p = me();
            if (!p) return;
            const bool ap = s.selected_index() != 0;
            // Exactly one side is visible after a change of mode: the three client sections or the
            // DHCP range.
            for (const char *k : {"ip_sec", "dns_sec", "selnet_sec"}) p->setHidden(k, ap);
            p->setHidden("dhcp_sec", !ap);
            p->reload();
        };
    if (auto *radio = root().find<RadioElement>("selnet0"))
        radio->on_changed = [me](RadioElement &) {
            if (auto p = me()) {
                p->setHidden("selnet2", false);
                p->reload();
            }
        };
    if (Element *refresh = root().element_by_key("selnet1"))
        refresh->on_selected = [me](Element &) {
            if (auto p = me()) p->onFreshNetwork();
        };
    if (Element *btn = root().element_by_key("btn"))
        btn->on_selected = [me](Element &) {
            if (auto p = me()) p->apply();
        };
}

// Renews only the list of networks; addresses and switches that the user has changed but not
// applied stay as they are.
void IPCNetworkViewController::onFreshNetwork() {
    show_loading();
    request([this](MsgHandler h) { return utils ? utils->ccm_net_get_wifi(sn, 1, std::move(h)) : -1; },
            replyTo(&IPCNetworkViewController::onFreshNetworkDone));
}

void IPCNetworkViewController::onFreshNetworkDone(const MJsonMsgPtr &msg) {
    if (!active()) return;
    const NetworkScan scan = readNetworkScan(msg.get(), texts());
    // A failed scan leaves the earlier list in place, so the user can still choose from it.
    if (!scan.ok) {
        setFail();
        return;
    }
    if (scan.list) {
        setWifiList(*scan.list);
        reload();
        hide_loading();
        return;
    }
    hide_loading();
    // A scan that reads well but brings no list empties both the rows and _wifiList. Clearing only
    // one would let apply pick a network that is no longer shown.
    _wifiList.clear();
    if (auto *radio = root().find<RadioElement>("selnet0")) {
        radio->img_name.clear();
        radio->item_name.clear();
        radio->set_items({});
        radio->selected_index = 0;
        radio->set_caption(ui().qtext("mcs_wifi_list"));
    }
    reload();
}

void IPCNetworkViewController::apply() {
    auto *net = root().find<SegmentedElement>("net");
    const size_t i = shownAt(net ? net->selected_index : 1);
    // Nothing has been loaded, so there is no interface to change and no message either.
    if (i >= load_.ifs.size()) return;
    const NetInterface &n = load_.ifs[i];
    // A row missing from the form counts as its fallback, which is true for the three switches
    // read below: interface on, address and DNS by DHCP.
    auto boolean = [&](const char *key, bool fallback) {
        auto *b = root().find<BooleanElement>(key);
        return b ? b->value : fallback;
    };
    auto entry = [&](const char *key) {
        auto *e = root().find<EntryElement>(key);
        return e ? e->text.toStdString() : std::string();
    };
    NetworkChoice c;
    c.wired = n.token != "ra0";
    c.token = n.token;
    c.enabled = boolean("state1", true);
    // The state from the load goes along with the switch's present state, so that a change can be
    // told from a state that was already there.
    c.wasOnAtLoad = n.on();
    c.ipDhcp = boolean("ip0", true);
    c.addr = entry("ip11"), c.gw = entry("ip22"), c.mask = entry("ip33");
    c.dnsDhcp = boolean("dns0", true);
    c.dns1 = entry("dns11"), c.dns2 = entry("dns22");
    c.accessPoint = accessPoint();
    // The form shows the range only in labels, so the loaded values go back unchanged.
    c.dhcpStart = load_.dhcpStart, c.dhcpEnd = load_.dhcpEnd, c.dhcpGw = load_.dhcpGw;
    auto *radio = root().find<RadioElement>("selnet0");
    const int64_t chosen = radio ? radio->selected_index : 0;
    // An index below zero or past the end gives an empty item, as it does after a scan that found
    // nothing.
    const std::string item =
        chosen >= 0 && size_t(chosen) < _wifiList.size() ? _wifiList[size_t(chosen)] : std::string();
    c.ssid = wifiNameOf(item, texts());
    c.key = entry("selnet2");
    // Checked before the overlay and the request: a broken rule only shows its hint, and the
    // entries keep what was typed.
    switch (checkNetworkChoice(c)) {
        case NetworkRule::ok:
            break;
        case NetworkRule::address:
            hintResult(ui().qtext("mcs_ip_address_rule"));
            return;
        case NetworkRule::mask:
            hintResult(ui().qtext("mcs_network_mask_rule"));
            return;
        case NetworkRule::keyLength:
            hintResult(ui().qtext("mcs_wifi_key_rule"));
            return;
    }
    const std::string body = networkSetText(c);
    show_loading();
    request([this, body](MsgHandler h) { return utils ? utils->ccm_net_set(sn, body, std::move(h)) : -1; },
            replyTo(&IPCNetworkViewController::btnInfo));
}

void IPCNetworkViewController::btnInfo(const MJsonMsgPtr &msg) {
    if (!active()) return;
    if (permissionDenied(msg)) {
        hide_loading();
        return;
    }
    if (codePasses(msg, false)) {
        // The camera applies its new settings meanwhile; the overlay stays. The page is held
        // weakly: a page that went has nothing to reload.
        std::weak_ptr<ViewController> weak = weak_from_this();
        ui().loop().post_after(kSettleMs, [weak] {
            auto self = std::dynamic_pointer_cast<IPCNetworkViewController>(weak.lock());
            // Asked again after the wait, because the page may have become inactive meanwhile; it
            // then neither reloads nor shows a toast.
            if (self && self->active()) self->setSuccess();
        });
        return;
    }
    setFail();
}

// Called once the camera has had time to settle. The overlay from apply is not hidden here: the
// new load ends in setInfoDone, which does that. The toast does not wait for the load.
void IPCNetworkViewController::setSuccess() {
    sendLoad();
    showToast(xToastView::successToast(ui()));
}

}  // namespace ipc
