/*
 * Builds the protocol menu by joining two sources: the catalogue gives captions, grouping and
 * order, while the tables here tie each identifier to an object name and a member of the form. The
 * outer loop makes a sub-menu; the inner one walks MenuOrder and adds the items of that group. A
 * click passes through ErrorDisplay's guard to the form, along with the action clicked.
 */
#include "ProtocolMenu.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <QAction>
#include <QMenu>

#include "ErrorDisplay.h"
#include "ProtocolCatalogue.h"
#include "ZEMOConf.h"

namespace {

// The protocol menu's controls: its three sub-menus and its items, which
// the catalogue's MenuGroupCaptions and MenuOrder describe.
struct SubMenu {
  QMenu *TForm1::*member;
  const char *name;
};
// In the order of MenuGroupCaptions, since one index serves both.
constexpr SubMenu kSubMenus[] = {{&TForm1::N1, "N1"}, {&TForm1::N2, "N2"}, {&TForm1::N3, "N3"}};

struct MenuItem {
  QAction *TForm1::*member;
  const char *name;
  std::uint8_t id;
};
// The order here has no effect on the menu.
constexpr MenuItem kMenuItems[] = {
    {&TForm1::N6, "N6", 3},
    {&TForm1::XK3181, "XK3181", 54},
    {&TForm1::DigiDevice1, "DigiDevice1", 57},
    {&TForm1::A12ESS1, "A12ESS1", 34},
    {&TForm1::RITENVES1, "RITENVES1", 42},
    {&TForm1::N91, "N91", 37},
    {&TForm1::DINGE1, "DINGE1", 28},
    {&TForm1::CAS5010A1, "CAS5010A1", 8},
    {&TForm1::N41, "N41", 58},
    {&TForm1::NVT1, "NVT1", 27},
    {&TForm1::N92, "N92", 61},
    {&TForm1::DG4001, "DG4001", 53},
    {&TForm1::XK3118K51, "XK3118K51", 62},
    {&TForm1::SMARTF11, "SMARTF11", 33},
    {&TForm1::N9, "N9", 19},
    {&TForm1::MIDDLE1, "MIDDLE1", 18},
    {&TForm1::N4, "N4", 29},
    {&TForm1::N5, "N5", 17},
    {&TForm1::PMS613New1, "PMS613New1", 25},
    {&TForm1::EVAPRO1, "EVAPRO1", 59},
    {&TForm1::GPS1, "GPS1", 5},
    {&TForm1::N2061, "N2061", 55},
    {&TForm1::ATZTank1, "ATZTank1", 50},
    {&TForm1::N7, "N7", 24},
    {&TForm1::BarCode1, "BarCode1", 2},
    {&TForm1::N11, "N11", 60},
    {&TForm1::N8, "N8", 46},
};

} // namespace

// Items carry their identifier as data; the captions hold no '&', so no
// item gets a mnemonic.
void BuildProtocolMenu(TForm1 &form) {
  for (std::size_t i = 0; i < std::size(kSubMenus); ++i) {
    const SubMenu &sub = kSubMenus[i];
    QMenu *menu = form.PopupMenu1->addMenu(QString::fromUtf8(MenuGroupCaptions[i]));
    menu->setObjectName(QString::fromLatin1(sub.name));
    form.*sub.member = menu;
    for (const std::uint8_t id : MenuOrder) {
      const ProtocolRow *row = FindProtocol(id);
      // Groups count from 1: the first pass, with i = 0, takes the rows of group 1.
      if (row->group != static_cast<int>(i + 1))
        continue;
      // Taken without a check for the end, so an identifier in MenuOrder must have its entry in
      // kMenuItems.
      const MenuItem &item = *std::ranges::find(kMenuItems, id, &MenuItem::id);
      QAction *action = menu->addAction(QString::fromUtf8(row->caption));
      action->setObjectName(QString::fromLatin1(item.name));
      action->setData(int{item.id});
      // With the form as context the connection ends when the form is destroyed, so the captured
      // reference does not outlive it.
      QObject::connect(action, &QAction::triggered, &form,
                       ErrorDisplay::Guard([&form, action] { form.ProtocolSelectClick(action); }));
      form.*item.member = action;
    }
  }
}
