// A flat list model of `n` rows that holds nothing per row: row i is the
// i-th item of whatever list its view draws (its cells are filled from that
// list as they are drawn). A folder of hundreds of thousands of entries is
// then shown without a store holding a copy of each row, and set in one
// step rather than row by row.
#pragma once

#include <glibmm/object.h>
#include <gtkmm/treedragsource.h>
#include <gtkmm/treemodel.h>
#include <gtkmm/treepath.h>

namespace app::desktop {

class IndexRows : public Gtk::TreeModel, public Gtk::TreeDragSource, public Glib::Object {
 public:
  static Glib::RefPtr<IndexRows> create() { return Glib::RefPtr<IndexRows>(new IndexRows()); }

  // The rows change all at once: the view must be given the model afresh
  // (unset, resize, set), which makes it read the new rows in one pass.
  void resize(int rows);
  int rows() const { return rows_; }
  // The row an iterator of this model points at (-1 when it is stale).
  int indexOf(const iterator& it) const;

 protected:
  IndexRows();

  Gtk::TreeModelFlags get_flags_vfunc() const override;
  int get_n_columns_vfunc() const override;
  GType get_column_type_vfunc(int index) const override;
  void get_value_vfunc(const iterator& iter, int column, Glib::ValueBase& value) const override;
  bool iter_next_vfunc(const iterator& iter, iterator& iter_next) const override;
  bool get_iter_vfunc(const Path& path, iterator& iter) const override;
  bool iter_children_vfunc(const iterator& parent, iterator& iter) const override;
  bool iter_parent_vfunc(const iterator& child, iterator& iter) const override;
  bool iter_nth_child_vfunc(const iterator& parent, int n, iterator& iter) const override;
  bool iter_nth_root_child_vfunc(int n, iterator& iter) const override;
  bool iter_has_child_vfunc(const iterator& iter) const override;
  int iter_n_children_vfunc(const iterator& iter) const override;
  int iter_n_root_children_vfunc() const override;
  Path get_path_vfunc(const iterator& iter) const override;

  // Every row may be dragged; what a drag carries is the view's to say.
  bool row_draggable_vfunc(const Path& path) const override;
  bool drag_data_get_vfunc(const Path& path, Gtk::SelectionData& selection_data) const override;
  bool drag_data_delete_vfunc(const Path& path) override;

 private:
  bool point(int row, iterator& iter) const;
  int row(const GtkTreeIter* iter) const;

  int rows_ = 0;
  int stamp_ = 1;  // changed with the rows: older iterators are stale
};

}  // namespace app::desktop
