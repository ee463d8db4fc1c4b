#include "widgets/index_rows.h"

namespace app::desktop {

IndexRows::IndexRows() : Glib::ObjectBase(typeid(IndexRows)), Gtk::TreeModel(), Gtk::TreeDragSource(), Glib::Object() {}

void IndexRows::resize(int rows) {
  rows_ = rows < 0 ? 0 : rows;
  ++stamp_;
  if (stamp_ == 0) stamp_ = 1;
}

int IndexRows::row(const GtkTreeIter* iter) const {
  if (!iter || iter->stamp != stamp_) return -1;
  const auto i = static_cast<int>(GPOINTER_TO_INT(iter->user_data));
  return i >= 0 && i < rows_ ? i : -1;
}

int IndexRows::indexOf(const iterator& it) const { return it ? row(it.gobj()) : -1; }

bool IndexRows::point(int row, iterator& iter) const {
  if (row < 0 || row >= rows_) {
    iter.set_stamp(0);
    return false;
  }
  iter.set_stamp(stamp_);
  iter.gobj()->user_data = GINT_TO_POINTER(row);
  return true;
}

Gtk::TreeModelFlags IndexRows::get_flags_vfunc() const { return Gtk::TREE_MODEL_LIST_ONLY; }
int IndexRows::get_n_columns_vfunc() const { return 1; }
GType IndexRows::get_column_type_vfunc(int) const { return G_TYPE_INT; }

void IndexRows::get_value_vfunc(const iterator& iter, int, Glib::ValueBase& value) const {
  Glib::Value<int> v;
  v.init(G_TYPE_INT);
  v.set(row(iter.gobj()));
  value.init(G_TYPE_INT);
  value = v;
}

bool IndexRows::iter_next_vfunc(const iterator& iter, iterator& iter_next) const {
  const int i = row(iter.gobj());
  return i >= 0 && point(i + 1, iter_next);
}

bool IndexRows::get_iter_vfunc(const Path& path, iterator& iter) const {
  if (path.size() != 1) return point(-1, iter);
  return point(path[0], iter);
}

bool IndexRows::iter_children_vfunc(const iterator&, iterator& iter) const { return point(-1, iter); }
bool IndexRows::iter_parent_vfunc(const iterator&, iterator& iter) const { return point(-1, iter); }
bool IndexRows::iter_nth_child_vfunc(const iterator&, int, iterator& iter) const { return point(-1, iter); }
bool IndexRows::iter_nth_root_child_vfunc(int n, iterator& iter) const { return point(n, iter); }
bool IndexRows::iter_has_child_vfunc(const iterator&) const { return false; }
int IndexRows::iter_n_children_vfunc(const iterator&) const { return 0; }
int IndexRows::iter_n_root_children_vfunc() const { return rows_; }

Gtk::TreeModel::Path IndexRows::get_path_vfunc(const iterator& iter) const {
  Path path;
  if (const int i = row(iter.gobj()); i >= 0) path.push_back(i);
  return path;
}

bool IndexRows::row_draggable_vfunc(const Path&) const { return true; }
bool IndexRows::drag_data_get_vfunc(const Path&, Gtk::SelectionData&) const { return false; }
bool IndexRows::drag_data_delete_vfunc(const Path&) { return false; }

}  // namespace app::desktop
