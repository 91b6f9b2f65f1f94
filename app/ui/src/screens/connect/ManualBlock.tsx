import { Button } from "../../components/Button";
import { Input } from "../../components/Form";

/** A titled field with its Connect button; Enter in the field submits whatever the button allows. */
export function ManualBlock({ className, title, hint, label, value, numeric, onChange, onSubmit, buttonLabel, buttonEnabled }: {
  className: string;
  title: string;
  hint: string;
  label: string;
  value: string;
  numeric?: boolean;
  onChange: (value: string) => void;
  onSubmit: () => void;
  buttonLabel: string;
  buttonEnabled: boolean;
}) {
  return (
    <section className={className}>
      <h3 className="lan-manual-title">{title}</h3>
      <p className="lan-manual-hint">{hint}</p>
      <div className="lan-manual-row">
        <Input
          value={value}
          inputMode={numeric ? "numeric" : undefined}
          placeholder={label}
          aria-label={label}
          onChange={(event) => onChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") onSubmit();
          }}
        />
        <Button disabled={!buttonEnabled} onClick={onSubmit}>{buttonLabel}</Button>
      </div>
    </section>
  );
}
