// The network page against the stand-in's network model: what a load shows, the Wi-Fi list and its
// mark, the six set texts as the agent sends them and what the camera makes of each, the wait
// after a set, the rules on typed addresses, and replies the model does not give (scripted).
#include "app/ipc/settings/IPCNetworkViewController.h"

#include "app/ipc/settings/settings_testing.h"

namespace ipc::testing {
namespace {

using namespace platform::ui;

// Keeps the data text of every request a page sends and sends it in the signed-in session.
struct RecordingUtils : TAVUMsgAgent {
    std::shared_ptr<TAVUMsgAgent> real;
    std::vector<std::pair<std::string, std::string>> sent;  // type, data text as built
    // Replies handed to the page, by type (main thread).
    std::shared_ptr<std::map<std::string, size_t>> handled =
        std::make_shared<std::map<std::string, size_t>>();
    RecordingUtils(platform::Platform &p, std::shared_ptr<TAVUMsgAgent> r)
        : TAVUMsgAgent(Key{}, p, r->constants(), {}), real(std::move(r)) {}
    int64_t tavuSendAysn(const Text &type, const Text &dataJson, MsgHandler onMsg) override {
        const std::string data = dataJson.value_or("");
        sent.emplace_back(type.value_or(""), data);
        // The sess block of this agent has no node id: the session's goes in its place.
        const size_t sessEnd = data.find('}');
        const size_t snAt = data.find(",sn:");
        if (sessEnd == std::string::npos || snAt == std::string::npos) return -1;
        const std::string again = "{sess:{nid:\"" + real->tavuBuildNid() + "\"" + data.substr(snAt);
        auto handled = this->handled;
        const std::string t = type.value_or("");
        return real->tavuSendAysn(type, again, [onMsg, handled, t](const MJsonMsgPtr &msg) {
            if (onMsg) onMsg(msg);
            ++(*handled)[t];
        });
    }
    // The members after the sess block of the last request of `type` ("" when none).
    std::string members(const std::string &type) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->first == type) {
                const size_t at = it->second.find("},");
                return at == std::string::npos ? std::string()
                                               : it->second.substr(at + 2, it->second.size() - at - 3);
            }
        return {};
    }
};

// The application with the recording agent in place of the session's.
struct RecordingApp : SettingsApp {
    SettingsApp &app;
    std::shared_ptr<TAVUMsgAgent> recording;
    explicit RecordingApp(SettingsApp &a) : app(a) {}
    platform::ui::Ui &ui() const override { return app.ui(); }
    const std::shared_ptr<TAVUAgent> &agent() const override { return app.agent(); }
    const std::shared_ptr<TAVUMsgAgent> &utils() const override { return recording; }
    bool isLoginByID() const override { return app.isLoginByID(); }
    std::shared_ptr<SettingsListScreen> settingsListScreen() const override {
        return app.settingsListScreen();
    }
};

struct IPCNetworkViewControllerTest : SettingsFixture {
    const std::string front = cloud_stub::demo_sn("Front door");
    std::unique_ptr<RecordingApp> rec;
    std::shared_ptr<RecordingUtils> utils;

    void TearDown() override {
        // A wait after a set holds its page: it runs out, and the reload it sends is answered,
        // before the app goes.
        if (utils) {
            auto answered = [&] {
                size_t n = 0;
                for (auto &[t, c] : *utils->handled) n += c;
                return n == utils->sent.size();
            };
            pumpUntil(answered, 5000);
            advance(IPCNetworkViewController::kSettleMs);
            pumpUntil(answered, 5000);
        }
        closePage();
        rec.reset();
        SettingsFixture::TearDown();
    }

    // Changes the camera's network model at the stand-in.
    void setNet(const std::string &path, const std::string &value) {
        auto cam = svc->camera(front);
        ASSERT_TRUE(cam);
        ASSERT_TRUE(cam->set_setting("net", path, value)) << path;
        svc->add_camera(*cam);
    }
    std::string net(const std::string &path) {
        return svc->camera(front)->setting("net", path).value_or("?");
    }

    // Opens the page on the recording agent and waits for its load.
    std::shared_ptr<IPCNetworkViewController> open(bool waitLoad = true) {
        if (!rec) {
            rec = std::make_unique<RecordingApp>(*app);
            utils = std::make_shared<RecordingUtils>(*p, app->utils());
            rec->recording = utils;
        }
        rec->curr_snDev = front;
        auto page = std::make_shared<IPCNetworkViewController>(*rec, TAVU_BuildNetworkRoot(*ui));
        closePage();
        pageWindow = std::make_unique<Window>(*ui);
        pageNav = std::make_shared<NavigationController>(*ui, page);
        pageWindow->set_root(pageNav);
        pageWindow->make_key_and_visible();
        flush();
        if (waitLoad) {
            EXPECT_TRUE(loaded(*page));
        }
        return page;
    }
    bool loaded(IPCNetworkViewController &page) {
        return pumpUntil([&] { return !page.loading(); });
    }
    template <class T = Element>
    T *el(IPCNetworkViewController &page, const char *key) {
        return page.root().find<T>(key);
    }
    bool shown(IPCNetworkViewController &page, const char *key) {
        if (Element *e = page.root().element_by_key(key)) return !e->hidden && !e->section()->hidden;
        if (Section *s = page.root().section_by_key(key)) return !s->hidden;
        ADD_FAILURE() << key;
        return false;
    }
    // Taps apply; waits for the set's reply (the overlay stays through the wait), then for the 15 s
    // on the loop's clock and the reload.
    void applyAndSettle(IPCNetworkViewController &page) {
        const size_t sets = (*utils->handled)["ccm_net_set"], gets = sent("ccm_net_get").size();
        page.tap(*el(page, "btn"));
        // The reply handled: the wait is running, the overlay still up, no reload yet.
        ASSERT_TRUE(pumpUntil([&] { return (*utils->handled)["ccm_net_set"] > sets; }));
        advance(IPCNetworkViewController::kSettleMs - 100);
        EXPECT_TRUE(page.loading());
        EXPECT_EQ(sent("ccm_net_get").size(), gets) << ::testing::PrintToString(types());
        advance(100);
        ASSERT_TRUE(pumpUntil([&] { return sent("ccm_net_get").size() > gets; }));
        EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_set_successfully")});
        ASSERT_TRUE(loaded(page));
    }
};

// The load against the model: the Wi-Fi interface shown with its item selected, its values, the
// joined network as item 0 with the mark, DNS by DHCP; the wired interface on the first item.
TEST_F(IPCNetworkViewControllerTest, LoadShowsTheWifiInterfaceAndTheSwitchShowsTheWired) {
    signIn();
    auto page = open();
    auto *netSeg = el<SegmentedElement>(*page, "net");
    EXPECT_EQ(netSeg->items, (std::vector<QString>{ui->qtext("mcs_ethernet"), ui->qtext("mcs_wifi")}));
    EXPECT_EQ(netSeg->selected_index, 2);
    EXPECT_TRUE(netSeg->enabled);
    EXPECT_TRUE(el<BooleanElement>(*page, "state1")->value);
    EXPECT_EQ(el<LabelElement>(*page, "state2")->value, "00:1C:27:10:00:02");
    EXPECT_EQ(el<LabelElement>(*page, "state3")->value, ui->qtext("mcs_connnected"));
    EXPECT_EQ(el<LabelElement>(*page, "ip1")->value, "192.168.1.21");
    EXPECT_EQ(el<LabelElement>(*page, "dns2")->value, "8.8.8.8");
    auto *radio = el<RadioElement>(*page, "selnet0");
    ASSERT_FALSE(radio->items().empty());
    EXPECT_EQ(radio->items()[0].toStdString(), "home(" + text("mcs_quality") + " : 80%)");
    EXPECT_EQ(radio->item_name, radio->items()[0]);
    EXPECT_EQ(radio->items().size(), 3u);
    for (const char *k : {"selnet_sec", "model_sec", "ip_sec", "dns_sec", "ip1", "dns1", "btn"})
        EXPECT_TRUE(shown(*page, k)) << k;
    for (const char *k : {"dhcp_sec", "ip11", "dns11", "selnet2"}) EXPECT_FALSE(shown(*page, k)) << k;
    EXPECT_EQ(sent("ccm_net_get").back().get("force_scan"), "0");

    // The wired interface, then the Wi-Fi one again as loaded (not as edited).
    el<BooleanElement>(*page, "state1")->value = false;
    netSeg->selected_index = 1;
    netSeg->on_changed(*netSeg);
    EXPECT_EQ(el<LabelElement>(*page, "state2")->value, "00:1C:27:10:00:01");
    EXPECT_EQ(el<LabelElement>(*page, "ip1")->value, "192.168.1.20");
    EXPECT_TRUE(el<BooleanElement>(*page, "state1")->value);
    for (const char *k : {"selnet_sec", "model_sec", "dhcp_sec"}) EXPECT_FALSE(shown(*page, k)) << k;
    EXPECT_TRUE(shown(*page, "ip_sec"));
    netSeg->selected_index = 2;
    netSeg->on_changed(*netSeg);
    EXPECT_TRUE(el<BooleanElement>(*page, "state1")->value);
    EXPECT_EQ(el<LabelElement>(*page, "ip1")->value, "192.168.1.21");
    EXPECT_TRUE(shown(*page, "selnet_sec"));
}

// The form as it shows while loading (every row of the builder): every text fits.
TEST_F(IPCNetworkViewControllerTest, LaidOutWhileLoading) {
    signIn();
    stub->set_hold("ccm_net_get");
    auto page = open(false);
    EXPECT_TRUE(page->loading());
    EXPECT_EQ(platform::ui::testing::layout_faults(page->view()), std::vector<std::string>{});
    stub->set_hold("ccm_net_get", false);
    stub->stop();  // lets the held request go
}

// The Wi-Fi list page: only the joined network's row carries the green mark's pixels.
TEST_F(IPCNetworkViewControllerTest, OnlyTheJoinedNetworksRowIsMarkedGreen) {
    signIn();
    auto page = open();
    page->tap(*el(*page, "selnet0"));
    advance(600);
    auto *list = dynamic_cast<FormViewController *>(pageNav->top());
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list, page.get());
    Section *rows = el<RadioElement>(*page, "selnet0")->item_section();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->elements().size(), 3u);
    std::vector<int> green;
    for (auto &row : rows->elements()) {
        TableCell *cell = list->cell_for(*row);
        ASSERT_NE(cell, nullptr);
        const QImage img = cell->grab().toImage();
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                n += c.green() > 120 && c.green() - c.red() > 60 && c.green() - c.blue() > 60;
            }
        green.push_back(n);
    }
    EXPECT_GT(green[0], 20);
    EXPECT_EQ(green[1], 0);
    EXPECT_EQ(green[2], 0);
    EXPECT_FALSE(
        platform::ui::testing::save_screenshot(pageWindow.get(), "settings_network_wifi_list").empty());
}

// The six set texts exactly as the agent builds them, and the model applying each.
TEST_F(IPCNetworkViewControllerTest, TheSixSetTextsAndWhatTheCameraMakesOfThem) {
    // A camera that checks the keys of the networks it joins (the demo's take any).
    cloud_stub::Camera checking = *svc->camera(front);
    checking.set_setting("net", "ra0.any_key", "0");
    svc->add_camera(checking);
    signIn();
    const std::string ipDhcp = "ipv4:{conf:{enabled:\"1\",mode:\"dhcp\",static_ip:\"\"}}";
    // The DNS servers are the camera's: after the wired set below, the static ones it gave.
    const std::string dns = "dns:{conf:{enalbed:\"0\",mode:\"static\",static_dns:[\"9.9.9.9\",\"0.0.0.0\"]}}";

    // Wired, static address and DNS: shows again on reopening.
    auto page = open();
    auto *netSeg = el<SegmentedElement>(*page, "net");
    netSeg->selected_index = 1;
    netSeg->on_changed(*netSeg);
    page->tap(*el(*page, "ip0"));
    page->tap(*el(*page, "dns0"));
    EXPECT_TRUE(shown(*page, "ip11"));
    el<EntryElement>(*page, "ip11")->text = "192.168.1.50";
    el<EntryElement>(*page, "ip22")->text = "192.168.1.1";
    el<EntryElement>(*page, "ip33")->text = "255.255.255.0";
    el<EntryElement>(*page, "dns11")->text = "9.9.9.9";
    el<EntryElement>(*page, "dns22")->text = "0.0.0.0";
    applyAndSettle(*page);
    EXPECT_EQ(
        utils->members("ccm_net_set"),
        "info:{ifs:{token:\"eth0\",enabled:\"1\",ipv4:{conf:{enabled:\"1\",mode:\"static\",static_ip:{addr:"
        "\"192.168.1.50\",gw:\"192.168.1.1\",mask:\"255.255.255.0\"}}}},dns:{conf:{enalbed:\"0\",mode:"
        "\"static\",static_dns:[\"9.9.9.9\",\"0.0.0.0\"]}}}");
    page = open();
    netSeg = el<SegmentedElement>(*page, "net");
    netSeg->selected_index = 1;
    netSeg->on_changed(*netSeg);
    EXPECT_FALSE(el<BooleanElement>(*page, "ip0")->value);
    EXPECT_EQ(el<EntryElement>(*page, "ip11")->text, "192.168.1.50");
    EXPECT_EQ(el<EntryElement>(*page, "ip33")->text, "255.255.255.0");
    EXPECT_EQ(el<EntryElement>(*page, "dns11")->text, "9.9.9.9");

    // Wired off.
    page->tap(*el(*page, "state1"));
    applyAndSettle(*page);
    EXPECT_EQ(utils->members("ccm_net_set"), "info:{ifs:{token:\"eth0\",enabled:\"0\"}}");
    EXPECT_EQ(net("eth0.enabled"), "0");

    // Wi-Fi off, then switched on: the enable text only.
    page->tap(*el(*page, "state1"));
    applyAndSettle(*page);
    EXPECT_EQ(utils->members("ccm_net_set"), "info:{ifs:{token:\"ra0\",enabled:\"0\"}}");
    EXPECT_EQ(net("ra0.enabled"), "0");
    EXPECT_FALSE(shown(*page, "ip_sec")) << "off at load: the sections hidden";
    page->tap(*el(*page, "state1"));
    applyAndSettle(*page);
    EXPECT_EQ(utils->members("ccm_net_set"), "info:{ifs:{token:\"ra0\",enabled:\"1\"}}");
    EXPECT_EQ(net("ra0.enabled"), "1");

    // Access point: the DHCP server's values as reported.
    ASSERT_TRUE(shown(*page, "model_sec"));
    auto *mode = dynamic_cast<RadioSection *>(page->root().section_by_key("model_sec"));
    mode->set_selected_index(1);
    mode->on_changed(*mode);
    EXPECT_TRUE(shown(*page, "dhcp_sec"));
    EXPECT_FALSE(shown(*page, "selnet_sec"));
    applyAndSettle(*page);
    EXPECT_EQ(
        utils->members("ccm_net_set"),
        "info:{ifs:{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"adhoc\",mtu:\"1500\"}},dhcp_srv:{enabled:"
        "\"1\",gw:\"192.168.10.1\",ip_start:\"192.168.10.100\",ip_end:\"192.168.10.200\"}}," +
            dns + "}");
    EXPECT_EQ(net("ra0.mode"), "adhoc");
    EXPECT_EQ(dynamic_cast<RadioSection *>(page->root().section_by_key("model_sec"))->selected_index(), 1);

    // Client: a network of the scan with its key (quote and backslash escaped); the camera joins.
    mode = dynamic_cast<RadioSection *>(page->root().section_by_key("model_sec"));
    mode->set_selected_index(0);
    mode->on_changed(*mode);
    // Fresh scans: the first after the interface was switched on finds nothing yet.
    page->tap(*el(*page, "selnet1"));
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(sent("ccm_net_get").back().get("force_scan"), "1");
    EXPECT_EQ(el<RadioElement>(*page, "selnet0")->items(), std::vector<QString>{QString()});
    page->tap(*el(*page, "selnet1"));
    ASSERT_TRUE(loaded(*page));
    auto *radio = el<RadioElement>(*page, "selnet0");
    const auto &items = radio->items();
    const auto cafe =
        std::find_if(items.begin(), items.end(), [](const QString &s) { return s.startsWith("Cafe("); });
    ASSERT_NE(cafe, items.end());
    radio->selected_index = cafe - items.begin();
    radio->on_changed(*radio);
    EXPECT_TRUE(shown(*page, "selnet2"));
    el<EntryElement>(*page, "selnet2")->text = "pa\"ss\\word";
    applyAndSettle(*page);
    EXPECT_EQ(utils->members("ccm_net_set"),
              "info:{ifs:{token:\"ra0\",enabled:\"1\",phy:{conf:{mode:\"wificlient\",mtu:\"1500\"}}," +
                  ipDhcp + ",wifi_client:{conf:{enabled:\"1\",ssid:\"Cafe\",key:\"pa\\\"ss\\\\word\"}}}," +
                  dns + "}");
    EXPECT_EQ(net("ra0.ssid"), "Cafe");
    EXPECT_EQ(net("ra0.key"), "pa\"ss\\word");
    EXPECT_EQ(net("ra0.mode"), "wificlient");
    // Two queries say "connecting", the third "ok": the list then has Cafe first with the mark.
    for (int i = 0; i < 2; ++i) {
        page->tap(*el(*page, "selnet1"));
        ASSERT_TRUE(loaded(*page));
    }
    page = open();
    EXPECT_EQ(el<RadioElement>(*page, "selnet0")->items()[0].toStdString(),
              "Cafe(" + text("mcs_quality") + " : 55%)");
    EXPECT_EQ(el<RadioElement>(*page, "selnet0")->item_name, el<RadioElement>(*page, "selnet0")->items()[0]);
    EXPECT_EQ(el<EntryElement>(*page, "selnet2")->text, "pa\"ss\\word");

    // Applying without touching the list sends the joined network again with the stored key; a
    // wrong key leaves the camera's join failed.
    el<EntryElement>(*page, "selnet2")->text = "wrong";
    applyAndSettle(*page);
    EXPECT_NE(utils->members("ccm_net_set").find("ssid:\"Cafe\",key:\"wrong\""), std::string::npos);
    EXPECT_EQ(net("ra0.stat"), "fail");
}

// A network named my "net"\ reaches the camera intact; a network missing from the scan leaves
// item 0 "mcs_not_select" and sends an empty name.
TEST_F(IPCNetworkViewControllerTest, NetworkNamesArriveIntactAndAnUnlistedOneSendsNoName) {
    signIn();
    setNet("ra0.ssid", "my \"net\"\\");
    auto page = open();
    auto *radio = el<RadioElement>(*page, "selnet0");
    EXPECT_EQ(radio->items()[0], ui->qtext("mcs_not_select"));
    EXPECT_EQ(radio->item_name.toStdString(), "my \"net\"\\") << "current: the bare name, no row marked";
    applyAndSettle(*page);
    EXPECT_NE(utils->members("ccm_net_set").find("ssid:\"\",key:\"home-pass\""), std::string::npos)
        << utils->members("ccm_net_set");
    EXPECT_EQ(net("ra0.ssid"), "");

    // The same name picked from a scan that lists it, sent escaped with its key, arrives intact
    // and the camera joins it.
    setNet("ra0.extra.ssid", "my \"net\"\\");
    setNet("ra0.extra.key", "k\\\"");
    page = open();
    page->tap(*el(*page, "selnet1"));
    ASSERT_TRUE(loaded(*page));
    radio = el<RadioElement>(*page, "selnet0");
    ASSERT_EQ(radio->items().size(), 5u);
    EXPECT_EQ(radio->items()[4].toStdString(), "my \"net\"\\(" + text("mcs_quality") + " : 50%)");
    radio->selected_index = 4;
    radio->on_changed(*radio);
    el<EntryElement>(*page, "selnet2")->text = "k\\\"";
    applyAndSettle(*page);
    EXPECT_NE(utils->members("ccm_net_set").find("ssid:\"my \\\"net\\\"\\\\\",key:\"k\\\\\\\"\""),
              std::string::npos)
        << utils->members("ccm_net_set");
    EXPECT_EQ(net("ra0.ssid"), "my \"net\"\\");
    EXPECT_EQ(net("ra0.stat"), "ok");
}

// Replies the model does not give, handed to the page as they would come.
TEST_F(IPCNetworkViewControllerTest, ScriptedRepliesTheModelDoesNotGive) {
    signIn();
    auto page = open();
    auto reply = [](const std::string &data) {
        const std::string t = "{type:\"ccm_net_get_ack\",data:" + data + "}";
        return std::make_shared<MJsonMsg>(json_decode(t.size(), t.data()));
    };
    const std::string wifi =
        "{token:\"ra0\",enabled:\"1\",phy:{info:{stat:\"ok\"}},wifi_client:{conf:{ssid:\"home\",key:\"k\"},"
        "info:{stat:\"ok\"},ap_list:[{ssid:\"home\",quality:\"80\"},{ssid:\"x\"},{ssid:\"home\",quality:"
        "\"70\"}]}}";

    // No "ret": the load fails although every interface came.
    page->onSetInfo(reply("{info:{ifs:[" + wifi + "]}}"));
    EXPECT_FALSE(el(*page, "btn")->enabled);
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_access_server_failed")});
    advance(3000);

    // Listed twice: the first is item 0 with the mark, the second an ordinary item; one DNS
    // server gives "0.0.0.0"; no phy mode on the last interface: access point.
    page->onSetInfo(
        reply("{ret:{},info:{ifs:[" + wifi + "],dns:{conf:{mode:\"dhcp\"},info:{dns:[\"1.1.1.1\"]}}}}"));
    auto *radio = el<RadioElement>(*page, "selnet0");
    const std::string q = " : ";
    EXPECT_EQ(radio->items(),
              (std::vector<QString>{QString::fromStdString("home(" + text("mcs_quality") + q + "80%)"),
                                    QString::fromStdString("x(" + text("mcs_quality") + q + "0%)"),
                                    QString::fromStdString("home(" + text("mcs_quality") + q + "70%)")}));
    EXPECT_EQ(radio->item_name, radio->items()[0]);
    EXPECT_EQ(el<LabelElement>(*page, "dns1")->value, "1.1.1.1");
    EXPECT_EQ(el<LabelElement>(*page, "dns2")->value, "0.0.0.0");
    EXPECT_EQ(dynamic_cast<RadioSection *>(page->root().section_by_key("model_sec"))->selected_index(), 1);
    EXPECT_TRUE(shown(*page, "dhcp_sec"));
    EXPECT_TRUE(el(*page, "btn")->enabled);

    // No "ap_list": one empty item.
    page->onSetInfo(
        reply("{ret:{},info:{ifs:[{token:\"ra0\",enabled:\"1\",wifi_client:{conf:{ssid:\"home\"},info:{"
              "stat:\"ok\"}}}]}}"));
    EXPECT_EQ(el<RadioElement>(*page, "selnet0")->items(), std::vector<QString>{QString()});

    // A faulty Wi-Fi interface: only the switch and the status row.
    page->onSetInfo(
        reply("{ret:{},info:{ifs:[{token:\"eth0\",enabled:\"1\"},{token:\"ra0\",enabled:\"1\",phy:{info:{"
              "stat:\"err\"}}}]}}"));
    EXPECT_EQ(el<LabelElement>(*page, "state3")->value, ui->qtext("mcs_fault"));
    for (const char *k : {"net", "state3"}) EXPECT_TRUE(shown(*page, k)) << k;
    for (const char *k :
         {"state1", "state2", "btn", "selnet_sec", "model_sec", "ip_sec", "dns_sec", "dhcp_sec"})
        EXPECT_FALSE(shown(*page, k)) << k;

    // One interface, the wired one: the page opens on it and applies for it.
    page->onSetInfo(reply("{ret:{},info:{ifs:[{token:\"eth0\",enabled:\"1\",phy:{info:{mac:\"m1\"}}}]}}"));
    EXPECT_EQ(el<SegmentedElement>(*page, "net")->items, std::vector<QString>{ui->qtext("mcs_ethernet")});
    EXPECT_EQ(el<SegmentedElement>(*page, "net")->selected_index, 1);
    EXPECT_EQ(el<LabelElement>(*page, "state2")->value, "m1");
    EXPECT_FALSE(shown(*page, "selnet_sec"));
    page->tap(*el(*page, "btn"));
    ASSERT_TRUE(pumpUntil([&] { return !utils->members("ccm_net_set").empty(); }));
    EXPECT_EQ(utils->members("ccm_net_set").rfind("info:{ifs:{token:\"eth0\",enabled:\"1\",ipv4:", 0), 0u);
}

// Typed texts that would cut the camera off are refused with a hint naming the rule; nothing is
// sent.
TEST_F(IPCNetworkViewControllerTest, AddressesMasksAndLongKeysAreRefusedBeforeSending) {
    signIn();
    auto page = open();
    page->tap(*el(*page, "ip0"));
    el<EntryElement>(*page, "ip11")->text = "192.168.1.50";
    el<EntryElement>(*page, "ip22")->text = "192.168.1.1";
    el<EntryElement>(*page, "ip33")->text = "255.255.255.0";
    struct Case {
        const char *key;
        const char *value;
        const char *hint;
    } cases[] = {{"ip11", "192.168.1.500", "mcs_ip_address_rule"},
                 {"ip22", "gateway", "mcs_ip_address_rule"},
                 {"ip33", "255.0.255.0", "mcs_network_mask_rule"},
                 {"selnet2", nullptr, "mcs_wifi_key_rule"}};
    for (const Case &c : cases) {
        auto *e = el<EntryElement>(*page, c.key);
        const QString before = e->text;
        e->text = c.value ? QString(c.value) : QString(65, 'k');
        page->tap(*el(*page, "btn"));
        EXPECT_FALSE(page->loading()) << c.key;
        EXPECT_EQ(toasts(), std::vector<std::string>{text(c.hint)}) << c.key;
        advance(3000);
        e->text = before;
    }
    flush();
    EXPECT_TRUE(sent("ccm_net_set").empty());
    EXPECT_TRUE(utils->members("ccm_net_set").empty());
    EXPECT_NE(text("mcs_ip_address_rule"), "mcs_ip_address_rule") << "the hints have texts";
}

// A set the camera refuses: failure toast, the form keeps the user's values; a denied one only
// drops the overlay.
TEST_F(IPCNetworkViewControllerTest, RefusedAndDeniedSets) {
    signIn();
    auto page = open();
    svc->fail_next("ccm_net_set", 1, "ccm.net.busy");
    page->tap(*el(*page, "state1"));
    page->tap(*el(*page, "btn"));
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_EQ(toasts(), std::vector<std::string>{text("mcs_failed_to_set_the")});
    EXPECT_FALSE(el<BooleanElement>(*page, "state1")->value);
    EXPECT_EQ(net("ra0.enabled"), "1");
    advance(3000);
    svc->deny("ccm_net_set");
    page->tap(*el(*page, "btn"));
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }));
    EXPECT_TRUE(toasts().empty());
}

}  // namespace
}  // namespace ipc::testing
