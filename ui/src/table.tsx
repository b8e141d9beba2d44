// The console's tables: one header row, one row per record, counts
// right-aligned in tabular figures. A table wider than its panel scrolls
// inside its wrapper; at phone width its cells wrap anywhere (style.css), so
// no column is pushed out of sight at 400 px. Every cell is rendered as text
// or components, never as markup.
import { ComponentChildren } from "preact";

export type Column<R> = {
  header: ComponentChildren;
  cell: (row: R, index: number) => ComponentChildren;
  // A count or other number: right-aligned, in tabular figures.
  num?: boolean;
  // The cell names its row (a row header, th scope=row).
  rowHeader?: boolean;
  // Classes of the body cells ("path", "uri", "nowrap", "msg", …), fixed or
  // per row.
  class?: string | ((row: R) => string | undefined);
  // How many columns this row's cell covers (the ones after it are left
  // out), e.g. one "no peers" note across a group's empty counters.
  span?: (row: R) => number;
};

// Attributes of a row: its class and data-* values.
export type RowAttrs = { class?: string } & { [data: `data-${string}`]: string | number | undefined };

export type TableProps<R> = {
  columns: Column<R>[];
  rows: readonly R[];
  // A stable key per row (defaults to its position).
  rowKey?: (row: R, index: number) => string | number;
  row?: (row: R, index: number) => RowAttrs;
  id?: string;
  class?: string;
  // Tighter cells, for long lists.
  dense?: boolean;
  label?: string;
  // Shown (muted) instead of the table when there are no rows; without it
  // an empty table shows nothing.
  empty?: ComponentChildren;
};

function cellClass<R>(c: Column<R>, row: R): string | undefined {
  const own = typeof c.class === "function" ? c.class(row) : c.class;
  const cls = [c.num ? "num" : "", own || ""].filter(Boolean).join(" ");
  return cls || undefined;
}

export function Table<R>(props: TableProps<R>) {
  if (props.rows.length === 0) return props.empty === undefined || props.empty === null ? null : <p class="muted">{props.empty}</p>;
  const cls = [props.class || "", props.dense ? "dense" : ""].filter(Boolean).join(" ");
  return (
    <div class="table-wrap">
      <table id={props.id} class={cls || undefined} aria-label={props.label}>
        <thead>
          <tr>
            {props.columns.map((c, i) => (
              <th scope="col" key={i} class={c.num ? "num" : undefined}>
                {c.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {props.rows.map((r, i) => {
            const cells: ComponentChildren[] = [];
            for (let j = 0; j < props.columns.length; j++) {
              const c = props.columns[j];
              const span = c.span ? Math.max(1, Math.min(c.span(r), props.columns.length - j)) : 1;
              const attrs = { key: j, class: cellClass(c, r), colSpan: span > 1 ? span : undefined };
              cells.push(c.rowHeader ? <th scope="row" {...attrs}>{c.cell(r, i)}</th> : <td {...attrs}>{c.cell(r, i)}</td>);
              j += span - 1;
            }
            return (
              <tr key={props.rowKey ? props.rowKey(r, i) : i} {...(props.row ? props.row(r, i) : {})}>
                {cells}
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
