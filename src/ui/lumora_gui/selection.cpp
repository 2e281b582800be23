// Selection bookkeeping: the select-all button of the status row follows the cards.
#include "ui/device_card.hpp"
#include "ui/lumora_gui/lumora_gui.hpp"

#include <QPushButton>

namespace lumora {

// Counts the cards that report themselves selected and compares that with the number of cards,
// which decides both the text of the select-all button and what a click on it does. The count is
// taken anew each time, so update_selection_count has to run after a change for the text to
// follow.
void LumoraGUI::on_device_selection_change() {
    update_selection_count();
}

std::vector<DeviceCard*> LumoraGUI::get_selected_cards() const {
    std::vector<DeviceCard*> selected;
    for (const auto& [ip, card] : device_cards) {
        if (card->is_selected())
            selected.push_back(card.get());
    }
    return selected;
}

void LumoraGUI::update_selection_count() {
    if (!select_toggle_btn)
        return;
    const std::size_t selected = get_selected_cards().size();
    const std::size_t total = device_cards.size();
    const std::string suffix = current_category == "All" ? "" : " " + current_category + "s";
    // With no cards both counts are 0, and total > 0 keeps the text at "Select All"; 3 of 3 gives
    // "Deselect All".
    const std::string text = (total > 0 && selected == total) ? "Deselect All" : "Select All";
    select_toggle_btn->setText(QString::fromStdString(text + suffix));
}

void LumoraGUI::toggle_all_selection() {
    const bool all_selected = get_selected_cards().size() == device_cards.size();
    for (const auto& [ip, card] : device_cards)
        card->set_selected(!all_selected);
    update_selection_count();
}

DeviceCard* LumoraGUI::card_for(const std::string& ip) const {
    for (const auto& [card_ip, card] : device_cards) {
        if (card_ip == ip)
            return card.get();
    }
    return nullptr;
}

} // namespace lumora
