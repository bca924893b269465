import type { FileEntry, SortKey, SortOrder } from "../api";
import { formatDate, formatDateTime, formatSize } from "../format";
import { folderHref } from "../location";
import { FileIcon } from "./FileIcon";

interface Props {
  items: FileEntry[];
  sort: SortKey;
  order: SortOrder;
  onSort: (sort: SortKey) => void;
  onOpen: (path: string) => void;
}

const COLUMNS: { key: SortKey; label: string; class: string }[] = [
  { key: "name", label: "名称", class: "col-name" },
  { key: "size", label: "大小", class: "col-size" },
  { key: "modified", label: "修改时间", class: "col-date" },
];

// The entries of one folder, as the service ordered them (folders first).
// Column headers change the sort; folders open on click.
export function FileTable({ items, sort, order, onSort, onOpen }: Props) {
  return (
    <table class="files" data-testid="file-list">
      <thead>
        <tr>
          {COLUMNS.map((c) => (
            <th
              class={c.class}
              key={c.key}
              aria-sort={sort === c.key ? (order === "asc" ? "ascending" : "descending") : "none"}
            >
              <button type="button" class="sort" onClick={() => onSort(c.key)}>
                {c.label}
                <span class={`sort__arrow ${sort === c.key ? "is-active" : ""}`}>
                  {sort === c.key && order === "desc" ? "↓" : "↑"}
                </span>
              </button>
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {items.map((entry) => (
          <tr key={entry.path} class={entry.is_dir ? "is-dir" : ""}>
            <td class="col-name">
              <div class="name">
                <FileIcon entry={entry} />
                {entry.is_dir ? (
                  <a
                    href={folderHref(entry.path)}
                    onClick={(e) => {
                      e.preventDefault();
                      onOpen(entry.path);
                    }}
                  >
                    {entry.name}
                  </a>
                ) : (
                  <span title={entry.name}>{entry.name}</span>
                )}
              </div>
            </td>
            <td class="col-size">{entry.is_dir ? "—" : formatSize(entry.size)}</td>
            <td class="col-date" title={formatDateTime(entry.modified)}>
              {formatDate(entry.modified)}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
