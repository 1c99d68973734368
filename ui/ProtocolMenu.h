#pragma once

class TForm1;

// Builds the protocol menu PopupMenu1 of `form` from the protocol catalogue:
// its three sub-menus and their items, each carrying its protocol identifier
// as data, into the form's members N1 to MIDDLE1; every item's click goes to
// ProtocolSelectClick.
void BuildProtocolMenu(TForm1 &form);
