// Page number carried by an item of the main window's navigation tree.
#pragma once

#include <wx/treebase.h>

class MyTreeItemData : public wxTreeItemData {
public:
  // Pages the navigation tree switches between.
  enum { kServicePage = 1, kAccountPage = 2 };

  explicit MyTreeItemData(int page) : m_page(page) {}

  int m_page;
};
