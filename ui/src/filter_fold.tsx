import { ComponentChildren } from "preact";
import { useFilterForm } from "./filter_form";

// A filter form in its fold: "Edit filters" opens the form whose fields are
// the children, followed by the apply and clear buttons. The form is bound
// to the address through useFilterForm (keys, filters, reset and follow as
// there).
export function FilterFold(props: {
  id: string;
  label: string; // the form's accessible name
  apply: string; // the submit button's text
  primary?: boolean; // the submit button is the page's primary action
  keys: readonly string[];
  filters: Partial<Record<string, string>>;
  reset: readonly string[];
  follow?: unknown[];
  children: ComponentChildren;
}) {
  const { form, open, setOpen, submit, clear } = useFilterForm(props.keys, props.filters, props.reset, props.follow);
  return (
    <details class="filter-fold" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>Edit filters</summary>
      <form class="filters" ref={form} onSubmit={submit} aria-label={props.label} id={props.id}>
        {props.children}
        <div class="actions">
          <button type="submit" class={props.primary ? "primary" : undefined}>
            {props.apply}
          </button>
          <button type="button" onClick={clear}>
            Clear
          </button>
        </div>
      </form>
    </details>
  );
}
