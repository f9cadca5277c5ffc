import { useRef } from "react";

/**
 * A value whose identity changes exactly when one of `keys` of `record` changes (by Object.is),
 * so an effect can depend on a list of keys kept elsewhere.
 */
export function useChangeMark<T extends object>(record: T, keys: readonly (keyof T)[]): object {
  const mark = useRef<{ values: unknown[] }>({ values: [] });
  const values = keys.map((k) => record[k]);
  const prev = mark.current.values;
  if (values.length !== prev.length || values.some((v, i) => !Object.is(v, prev[i]))) mark.current = { values };
  return mark.current;
}
